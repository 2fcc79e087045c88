// From a file name to the four output files, and the command line.
#include "idl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvus_idl {

bool compile(const std::string &text, const std::string &base, const Options &options,
             Outputs &outputs, Diagnostics &diag) {
    std::vector<Lexeme> tokens = tokenize(text, diag);
    std::vector<std::string> broken;
    Interface idl = parse(tokens, diag, broken);
    check(idl, diag, broken);
    std::stable_sort(diag.entries.begin(), diag.entries.end(), [](const auto &a, const auto &b) {
        return a.where.line != b.where.line ? a.where.line < b.where.line
                                            : a.where.column < b.where.column;
    });
    if (!diag.empty())
        return false;
    outputs = generate(idl, base, options);
    return true;
}

namespace {

const char *kUsage = "usage: corvus-idl [--server-main] [-o DIRECTORY] FILE.x...\n";

bool read_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool write_file(const std::filesystem::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

// One interface file; false when it had errors or its outputs could not be written.
bool compile_file(const std::string &path, const std::filesystem::path &directory,
                  const Options &options, std::ostream &err) {
    std::string text;
    if (!read_file(path, text)) {
        err << path << ": cannot read the file\n";
        return false;
    }
    std::filesystem::path input(path);
    std::string base = input.stem().string();
    Outputs out;
    Diagnostics diag;
    if (!compile(text, base, options, out, diag)) {
        for (const auto &e : diag.entries)
            err << path << ":" << e.where.line << ":" << e.where.column << ": " << e.message
                << "\n";
        return false;
    }
    const std::pair<std::string, const std::string *> files[] = {{base + ".h", &out.header},
                                                                 {base + "_xdr.c", &out.xdr},
                                                                 {base + "_clnt.c", &out.clnt},
                                                                 {base + "_svc.c", &out.svc}};
    for (const auto &[name, text_of] : files) {
        if (!write_file(directory / name, *text_of)) {
            err << (directory / name).string() << ": cannot write the file\n";
            return false;
        }
    }
    return true;
}

} // namespace

int run(const std::vector<std::string> &args, std::ostream &err) {
    Options options;
    std::filesystem::path directory = ".";
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--server-main") {
            options.server_main = true;
        } else if (a == "-o" && i + 1 < args.size()) {
            directory = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            err << "corvus-idl: unknown option '" << a << "'\n" << kUsage;
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty()) {
        err << kUsage;
        return 2;
    }
    bool ok = true;
    for (const std::string &input : inputs)
        ok = compile_file(input, directory, options, err) && ok;
    return ok ? 0 : 1;
}

} // namespace corvus_idl
