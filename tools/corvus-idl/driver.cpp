// From a file name to the four output files, and the command line.
#include "idl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvus_idl {

// Runs every stage on one text, all adding to the same diag. The outputs are assigned only when
// diag ends up empty, so on false the caller's outputs keep what they held.
bool compile(const std::string &text, const std::string &base, const Options &options,
             Outputs &outputs, Diagnostics &diag) {
    std::vector<Lexeme> tokens = tokenize(text, diag);
    std::vector<std::string> broken;
    // The same broken list goes through parse and then check, so the two must run in this order.
    Interface idl = parse(tokens, diag, broken);
    check(idl, diag, broken);
    // Entries arrive stage by stage, so an error from check at 3:5 can follow one from parse at
    // 9:1; sorting puts 3:5 first. The sort is stable, so entries at the same place keep the order
    // in which they were found.
    std::stable_sort(diag.entries.begin(), diag.entries.end(), [](const auto &a, const auto &b) {
        return a.where.line != b.where.line ? a.where.line < b.where.line
                                            : a.where.column < b.where.column;
    });
    // Tested only after check, so one run reports the errors of all three stages, and generate
    // never sees an interface that had any.
    if (!diag.empty())
        return false;
    outputs = generate(idl, base, options);
    return true;
}

namespace {

const char kUsage[] = "usage: corvus-idl [--server-main] [-o DIRECTORY] FILE.x...\n";

const char kHelp[] =
    "Writes C for interface files in the XDR language (RFC 4506 section 6) with their\n"
    "program definitions (RFC 5531 section 12): for NAME.x, NAME.h (types and\n"
    "prototypes), NAME_xdr.c (filters), NAME_clnt.c (client stubs) and NAME_svc.c (the\n"
    "server's dispatch routines and NAME_start_serving, which maps them unless another\n"
    "server answers for them).\n"
    "\n"
    "  --server-main  also write a main into NAME_svc.c that serves every version over\n"
    "                 UDP and TCP until SIGINT or SIGTERM (it takes --help and\n"
    "                 --version)\n"
    "  -o DIRECTORY   write the files there (made when missing; default: .)\n"
    "  --help         this text\n"
    "  --version      the version\n"
    "\n"
    "Errors are reported as FILE:LINE:COLUMN: message, and nothing is written for a\n"
    "file with errors. Exit status: 0 done, 1 errors in a file, 2 a wrong command line.\n";

// The system's reason for the last failed call, for the end of a message.
std::string reason() {
    // Call it right after the failure, since a later library call may change errno.
    return std::strerror(errno);
}

// The whole file, or false with the reason.
bool read_file(const std::string &path, std::string &text, std::string &why) {
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) {
        why = reason();
        return false;
    }
    char chunk[4096];
    std::size_t got;
    // A count of 0 means either the end of the file or an error; ferror below tells them apart.
    // The text is appended to, so the caller passes an empty string.
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, got);
    bool ok = !std::ferror(in);
    // Taken before fclose, which can set errno itself.
    if (!ok)
        why = reason();
    std::fclose(in);
    return ok;
}

// Replaces an existing file. After a failed write, a partial file may remain.
bool write_file(const std::filesystem::path &path, const std::string &text, std::string &why) {
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        why = reason();
        return false;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (!ok)
        why = reason();
    // Buffered bytes may reach the disk only here, so a full disk can first show up in fclose. It
    // stands left of && so that the file is closed after a failed write too, whose reason is then
    // kept.
    if (std::fclose(out) != 0 && ok) {
        why = reason();
        ok = false;
    }
    return ok;
}

// One interface file; false when it had errors or its outputs could not be written.
bool compile_file(const std::string &path, const std::filesystem::path &directory,
                  const Options &options, std::ostream &err) {
    std::string text, why;
    if (!read_file(path, text, why)) {
        err << path << ": cannot read the file: " << why << "\n";
        return false;
    }
    std::filesystem::path input(path);
    // For "specs/foo.x" the base is "foo", so the outputs land in the directory given, not beside
    // the input.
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
        // The first failure ends the loop; files already written stay.
        if (!write_file(directory / name, *text_of, why)) {
            err << (directory / name).string() << ": cannot write the file: " << why << "\n";
            return false;
        }
    }
    return true;
}

// The output folder, made with its parents when missing.
bool make_directory(const std::filesystem::path &directory, std::ostream &err) {
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    // create_directories returns false for a folder that already exists, so the error code and
    // this test decide instead.
    if (!failure && std::filesystem::is_directory(directory, failure))
        return true;
    // The path exists but is no folder, and no call set an error, so one is supplied for the
    // message.
    if (!failure)
        failure = std::make_error_code(std::errc::not_a_directory);
    err << directory.string() << ": cannot make the folder: " << failure.message() << "\n";
    return false;
}

// Returns the exit status, so run can report and leave in one statement.
int usage_error(std::ostream &err, const std::string &what) {
    err << "corvus-idl: " << what << "\n" << kUsage;
    return 2;
}

} // namespace

// args holds no program name, as reading starts at index 0. Files are compiled only after the
// whole line is read, so an option also applies to files named before it.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    Options options;
    std::filesystem::path directory = ".";
    std::vector<std::string> inputs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--help" || a == "-h") {
            out << kUsage << "\n" << kHelp;
            return 0;
        } else if (a == "--version") {
            out << "corvus-idl " << CORVUS_IDL_VERSION << "\n";
            return 0;
        } else if (a == "--server-main") {
            options.server_main = true;
        } else if (a == "-o") {
            // The size test comes first and guards args[i + 1]. For "-o gen a.x", ++i consumes
            // "gen" and the loop goes on with "a.x".
            if (i + 1 == args.size() || args[i + 1].empty())
                return usage_error(err, "-o needs a directory");
            directory = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return usage_error(err, "unknown option '" + a + "'");
        } else if (a.empty()) {
            return usage_error(err, "an empty file name");
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty())
        return usage_error(err, "no interface file");
    if (!make_directory(directory, err))
        return 1;
    bool ok = true;
    // compile_file stands left of &&, so later files are still compiled after one fails.
    for (const std::string &input : inputs)
        ok = compile_file(input, directory, options, err) && ok;
    return ok ? 0 : 1;
}

// Help and version text go to err as well here.
int run(const std::vector<std::string> &args, std::ostream &err) {
    return run(args, err, err);
}

} // namespace corvus_idl
