// Broken interface files: every error reported at its line and column, all of them in
// one run, and nothing written for a file with errors.
#include "idl.h"

#include "tests/support/hostile_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters and digits. The expected list must be complete and in the order of the report,
// because it is compared as a whole.
struct BrokenFile {
    std::string name;
    std::string source;
    std::vector<std::string> expected; // "LINE:COLUMN: message"
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const BrokenFile &c, std::ostream *os) {
    *os << c.name;
}

// Compiles the source and turns each diagnostic into the "LINE:COLUMN: message" form of the
// tables. A source that compiles fails the calling test here, even if the returned list is what
// the caller expects. The check is an EXPECT because GoogleTest's ASSERT macros return without a
// value and cannot stand in a function that returns one.
std::vector<std::string> diagnostics_of(const std::string &source) {
    corvus_idl::Outputs out;
    corvus_idl::Diagnostics diag;
    EXPECT_FALSE(corvus_idl::compile(source, "t", {}, out, diag));
    std::vector<std::string> lines;
    for (const auto &e : diag.entries)
        lines.push_back(std::to_string(e.where.line) + ":" + std::to_string(e.where.column) + ": " +
                        e.message);
    return lines;
}

// Tails shared by many messages of the table. They are built at run time, in the order of their
// definitions, so they must stay above kBrokenFiles, whose rows append them. For a struct node,
// "type 'node" + kRecursive + "node *')" gives the whole sentence with the name at both ends.
const std::string kTooBig = "; the 16-bit data model allows at most 65535";
const std::string kRecursive = "' contains itself; a recursive type refers to itself through "
                               "optional data ('";

// Lines and columns count from 1. A missing ';' is placed right behind the last token: in "struct
// s { int a int b; };" the 'a' is at column 16, so the error is at 17, not at the second 'int' in
// column 18. The message names what was found only when that stands on the same line. The size
// rows sit just past the limit of 65535: 16384 longs of 4 bytes take 65536, and 13108 elements of
// 5 bytes take 65540, while opaque a[65535] passes without a message.
const BrokenFile kBrokenFiles[] = {
    {"UnknownType", "struct s {\n    foo x;\n};\n", {"2:5: unknown type 'foo'"}},
    {"ConstantUsedAsType", "const N = 3;\nstruct s { N x; };\n", {"2:12: 'N' is not a type"}},
    {"DuplicateConstant",
     "const A = 1;\nconst A = 2;\n",
     {"2:7: duplicate name 'A', first defined at 1:7"}},
    {"TypeAndConstantShareOneNamespace",
     "const point = 1;\nstruct point { int x; };\n",
     {"2:8: duplicate name 'point', first defined at 1:7"}},
    {"EnumMemberClashesWithConstant",
     "const RED = 1;\nenum color { RED = 0 };\n",
     {"2:14: duplicate name 'RED', first defined at 1:7"}},
    {"DuplicateField",
     "struct s {\n    int a;\n    long a;\n};\n",
     {"3:10: duplicate name 'a', first defined at 2:9"}},
    {"DuplicateArm",
     "union u switch (int d) {\ncase 0: int d;\n};\n",
     {"2:13: duplicate name 'd', first defined at 1:21"}},
    {"MissingSemicolonAtLineEnd",
     "struct s {\n    int a\n    int b;\n};\n",
     {"2:10: expected ';' after 'a'"}},
    {"MissingSemicolonAfterDefinition",
     "const A = 1\nconst B = 2;\n",
     {"1:12: expected ';' after '1'"}},
    {"MissingSemicolonInsideALine",
     "struct s { int a int b; };\nstruct t { foo x; };\n",
     {"1:17: expected ';' after 'a', found 'int'", "2:12: unknown type 'foo'"}},
    {"RecursiveStructWithoutOptionalData",
     "struct node {\n    int value;\n    node next;\n};\n",
     {"3:5: type 'node" + kRecursive + "node *')"}},
    {"RecursiveTypedefs", "typedef b a;\ntypedef a b;\n", {"2:9: type 'a" + kRecursive + "a *')"}},
    {"RecursionThroughAFixedArray",
     "struct tree {\n    tree children[2];\n};\n",
     {"2:5: type 'tree" + kRecursive + "tree *')"}},
    {"ReusedProcedureNumber",
     "program P {\n    version V {\n        void A(void) = 1;\n        void B(void) = 1;\n"
     "    } = 1;\n} = 100;\n",
     {"4:24: procedure number 1 is already used by 'A' at 3:14"}},
    {"ReusedVersionNumber",
     "program P {\n    version V1 { void A(void) = 1; } = 1;\n"
     "    version V2 { void B(void) = 1; } = 1;\n} = 100;\n",
     {"3:40: version number 1 is already used by 'V1' at 2:13"}},
    {"ReusedProgramNumber",
     "program P { version V { void A(void) = 1; } = 1; } = 7;\n"
     "program Q { version W { void B(void) = 1; } = 1; } = 7;\n",
     {"2:54: program number 7 is already used by 'P' at 1:9"}},
    {"ProceduresWhoseStubsWouldShareAName",
     "program P { version V {\n    void Ping(void) = 1;\n    void PING(void) = 2;\n} = 1; } = 9;\n",
     {"3:10: 'PING' makes the C function 'ping_1', as 'Ping' at 2:10 does"}},
    {"UnclosedStructBeforeTheNextDefinition",
     "struct s {\n    int a;\ntypedef int b;\nconst C = 1;\n",
     {"3:1: expected '}', found 'typedef'"}},
    {"UnclosedProgram",
     "program P {\n    version V { void A(void) = 1; } = 1;\nconst C = 1;\n",
     {"3:1: expected '}', found 'const'"}},
    {"StringWithoutAngleBrackets",
     "struct s { string name; };\n",
     {"1:23: string 'name' needs a maximum size in angle brackets: '<N>', or '<>' for no "
      "maximum"}},
    {"OpaqueWithoutSize",
     "struct s { opaque data; };\n",
     {"1:23: opaque 'data' needs a size: '[N]' for fixed length or '<N>' or '<>' for "
      "variable length"}},
    {"Hyper",
     "struct s { hyper h; };\n",
     {"1:12: type 'hyper' is not supported: this library has no filter for 64-bit integers"}},
    {"UnsignedHyper",
     "typedef unsigned hyper h;\n",
     {"1:9: type 'unsigned hyper' is not supported: this library has no filter for 64-bit "
      "integers"}},
    {"Quadruple",
     "struct s {\n    quadruple q;\n};\n",
     {"2:5: type 'quadruple' is not supported: this library has no filter for "
      "quadruple-precision numbers"}},
    {"FixedArrayBeyond16Bits",
     "struct s { long a[16384]; };\n",
     {"1:19: fixed array 'a' takes 65536 bytes" + kTooBig}},
    {"FixedArrayAtThe16BitLimit",
     "struct s { opaque a[65535]; };\nstruct t { long x[16384]; };\n",
     {"2:19: fixed array 'x' takes 65536 bytes" + kTooBig}},
    {"FixedArrayOfStructsBeyond16Bits",
     "struct p { long a; long b; };\ntypedef p many[8192];\n",
     {"2:16: fixed array 'many' takes 65536 bytes" + kTooBig}},
    {"FixedOpaqueBeyond16Bits",
     "typedef opaque big[65536];\n",
     {"1:20: fixed opaque 'big' takes 65536 bytes" + kTooBig}},
    {"OpaqueBoundBeyond16Bits",
     "typedef opaque big<70000>;\n",
     {"1:20: opaque 'big' takes 70000 bytes" + kTooBig}},
    {"VariableArrayBoundBeyond16Bits",
     "struct s { long a<20000>; };\n",
     {"1:19: variable array of at most 20000 elements 'a' takes 80000 bytes" + kTooBig}},
    {"StructBeyond16Bits",
     "struct s {\n    opaque a[40000];\n    opaque b[40000];\n};\n",
     {"1:8: struct 's' takes 80000 bytes" + kTooBig}},
    {"UnknownConstantAsSize", "struct s { int a[N]; };\n", {"1:18: unknown constant 'N'"}},
    {"NegativeSize",
     "const N = -2;\nstruct s { int a<N>; };\n",
     {"2:18: the size of 'a' must be an unsigned constant, not -2"}},
    {"EmptyFixedArray",
     "struct s { int a[0]; };\n",
     {"1:18: fixed-length 'a' needs a size of at least 1"}},
    {"EnumValueBeyond16Bits",
     "enum e { BIG = 40000 };\n",
     {"1:16: enumeration value 40000 of 'BIG' does not fit the 16-bit enumeration (-32768 to "
      "32767)"}},
    {"EnumMemberWithoutValue",
     "enum e { A = 0, B };\n",
     {"1:18: expected '=' and a value after enumeration member 'B'"}},
    {"CaseValueOutsideTheEnum",
     "enum e { A = 0, B = 1 };\nunion u switch (e d) {\ncase 2: int x;\n};\n",
     {"3:6: case value 2 is not a value of the discriminant 'd'"}},
    {"CaseValueTwice",
     "union u switch (int d) {\ncase 1: int x;\ncase 1: long y;\n};\n",
     {"3:6: case value 1 is already used at 2:6"}},
    {"DiscriminantNotAnInteger",
     "union u switch (float f) {\ncase 1: int x;\n};\n",
     {"1:17: the discriminant 'f' must be of type int, unsigned int, bool or an enum"}},
    {"KeywordAsName",
     "struct int { long a; };\n",
     {"1:8: 'int' is a keyword and cannot be used as a name"}},
    {"WordOfCAsName",
     "struct s { long char; };\n",
     {"1:17: 'char' is a word of C and cannot be used as a name"}},
    {"UnclosedComment", "const A = 1;\n/* never closed\n", {"2:1: comment is not closed"}},
    {"UnexpectedCharacter", "const A = 1;\n  $\nconst B = 2;\n", {"2:3: unexpected character '$'"}},
    {"ConstantBeyond32Bits",
     "const A = 4294967296;\n",
     {"1:11: constant 'A' does not fit in 32 bits"}},
    {"ConstantThroughItself",
     "const A = B;\nconst B = A;\n",
     {"1:11: constant 'B' is defined through itself"}},
    {"EveryErrorInOneRun",
     "struct a { foo x; };\nstruct b { hyper h; };\nconst C = 1\nconst C = 2;\n"
     "typedef string s;\n",
     {"1:12: unknown type 'foo'",
      "2:12: type 'hyper' is not supported: this library has no "
      "filter for 64-bit integers",
      "3:12: expected ';' after '1'", "4:7: duplicate name 'C', first defined at 3:7",
      "5:17: string 's' needs a maximum size in angle brackets: '<N>', or '<>' for no "
      "maximum"}},
    {"TypeOfABrokenDefinitionIsNotReportedAgain",
     "struct p { int x int y };\nstruct q { p inner; };\n",
     {"1:17: expected ';' after 'x', found 'int'"}},
    {"OptionalArray",
     "struct s { int *x[3]; };\n",
     {"1:18: optional 'x' cannot also be an array; name the optional type with a typedef and "
      "make an array of that"}},
    {"OptionalVariableArray",
     "struct s { int *x<>; };\n",
     {"1:18: optional 'x' cannot also be an array; name the optional type with a typedef and "
      "make an array of that"}},
    {"HexWithoutDigits", "const A = 0x;\n", {"1:11: malformed number '0x'"}},
    {"HexWithoutDigitsAsASize", "struct s { int a[0X]; };\n", {"1:18: malformed number '0X'"}},
    {"UnionWithoutArms",
     "union u switch (int d) {\n};\n",
     {"1:7: a union needs at least one case"}},
    {"EmptyStruct", "struct s {\n};\n", {"1:8: a struct needs at least one field"}},
    {"VoidBeforeAnotherArgument",
     "program P { version V {\n    void A(void, int) = 1;\n} = 1; } = 9;\n",
     {"2:18: a procedure that takes 'void' takes nothing else"}},
    {"VoidAfterAnotherArgument",
     "program P { version V {\n    void A(int, void) = 1;\n} = 1; } = 9;\n",
     {"2:17: 'void' cannot be one of several arguments"}},
    {"VariableArrayOneElementBeyond16Bits",
     "typedef opaque five[5];\nstruct s { five a<13108>; };\n",
     {"2:19: variable array of at most 13108 elements 'a' takes 65540 bytes" + kTooBig}},
    {"StringDiscriminant",
     "union u switch (string s) {\ncase 1: int x;\n};\n",
     {"1:24: the discriminant 's' must be a single int, unsigned int, bool or enum"}},
    {"OpaqueDiscriminant",
     "union u switch (opaque o) {\ncase 1: int x;\n};\n",
     {"1:24: the discriminant 'o' must be a single int, unsigned int, bool or enum"}},
    {"ProcedureWithoutItsNumber",
     "program P {\n    version V {\n        long ADD(long);\n    } = 1;\n} = 9;\n",
     {"3:23: expected '=', found ';'"}},
    {"VersionWithoutItsNumberAlone",
     "program P {\n    version V { long ADD(long) = 1; };\n} = 9;\n",
     {"2:38: expected '=', found ';'"}},
    {"ProcedureNameWithAnotherNumberInALaterVersion",
     "program P {\n    version V1 { long ADD(long) = 1; } = 1;\n"
     "    version V2 { long ADD(long) = 2; } = 2;\n} = 9;\n",
     {"3:35: procedure 'ADD' is number 2 in version 'V2' but number 1 at 2:23; a name used in "
      "several versions keeps its number"}},
    {"ProcedureNameTwiceInOneVersion",
     "program P {\n    version V1 { long ADD(long) = 1; long ADD(int) = 2; } = 1;\n} = 9;\n",
     {"2:43: duplicate name 'ADD', first defined at 2:23",
      "2:43: 'ADD' makes the C function 'add_1', as 'ADD' at 2:23 does"}},
    {"ProcedureNameOfAnotherProgram",
     "program P { version V { long ADD(long) = 1; } = 1; } = 9;\n"
     "program Q { version W { long ADD(long) = 1; } = 1; } = 10;\n",
     {"2:30: duplicate name 'ADD', first defined at 1:30",
      "2:30: 'ADD' makes the C function 'add_1', as 'ADD' at 1:30 does"}},
    {"PassThroughInsideAStruct",
     "struct s {\n    int a;\n%#define X 1\n    int b;\n};\n",
     {"3:1: expected a type, found a '%' line (they stand between definitions)"}},
    {"ShortAsAName",
     "struct s { long short; };\n",
     {"1:17: 'short' is a keyword and cannot be used as a name"}},
    {"TypeNamedAfterAFilterParameter",
     "typedef int object;\n",
     {"1:13: 'object' is a parameter of the generated filters and cannot name a type"}},
};

class BrokenInterface : public ::testing::TestWithParam<BrokenFile> {};

TEST_P(BrokenInterface, ReportsEachErrorAtItsLineAndColumn) {
    // The two lists are compared whole, so a missing error, an extra one that only follows from
    // the first, and a changed order all fail the case.
    EXPECT_EQ(diagnostics_of(GetParam().source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenInterface, ::testing::ValuesIn(kBrokenFiles),
                         [](const ::testing::TestParamInfo<BrokenFile> &info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // refuses two equal names, so a new row needs a name that keeps to
                             // this.
                             return info.param.name;
                         });

// ---- The command ----

class IdlCommand : public ::testing::Test {
  protected:
    // The process number and the test's name keep tests that run at the same time out of each
    // other's folders. Process numbers come round again, so a folder left by a run that was cut
    // short is removed before the new one is made.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("corvus_idl_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The stream is a temporary that ends with its statement, so the text is flushed and the file
    // closed before the path is handed to the compiler.
    std::string write(const std::string &name, const std::string &text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    }
    // Lists the folder itself without going into folders below it. A directory iterator gives no
    // fixed order, so the names are sorted for comparison; '.' sorts before '_', which puts calc.x
    // between calc.h and calc_clnt.c. Input files written by the test are in the list too.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::filesystem::path dir;
};

TEST_F(IdlCommand, WritesTheFourFilesOfAGoodInterface) {
    std::string input = write("calc.x", "struct pair { long a; long b; };\n");
    std::ostringstream err;
    EXPECT_EQ(corvus_idl::run({"-o", dir.string(), input}, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(files(), (std::vector<std::string>{"calc.h", "calc.x", "calc_clnt.c", "calc_svc.c",
                                                 "calc_xdr.c"}));
}

TEST_F(IdlCommand, ReportsEveryErrorWithTheFileNameAndWritesNothing) {
    std::string input = write("bad.x", "struct s { foo a; };\nconst N = 1\nconst M = 2;\n");
    std::ostringstream err;
    EXPECT_EQ(corvus_idl::run({"-o", dir.string(), input}, err), 1);
    EXPECT_EQ(err.str(),
              input + ":1:12: unknown type 'foo'\n" + input + ":2:12: expected ';' after '1'\n");
    EXPECT_EQ(files(), std::vector<std::string>{"bad.x"});
}

// The broken file comes first on purpose of the check: a run that stopped at it would leave the
// good file without its outputs. The status stays 1 although the last file succeeded, so one
// failure decides the status of the whole run.
TEST_F(IdlCommand, AFileWithErrorsDoesNotStopTheOthers) {
    std::string bad = write("bad.x", "struct s { foo a; };\n");
    std::string good = write("good.x", "typedef long id;\n");
    std::ostringstream err;
    EXPECT_EQ(corvus_idl::run({"-o", dir.string(), bad, good}, err), 1);
    EXPECT_EQ(files(), (std::vector<std::string>{"bad.x", "good.h", "good.x", "good_clnt.c",
                                                 "good_svc.c", "good_xdr.c"}));
}

// The other command tests call run() inside this process. This one starts the built program
// through the shell, to show that its main hands on the status of run() and that the messages
// reach the real standard error.
TEST_F(IdlCommand, TheProgramExitsWithStatusOneOnErrors) {
    std::string input = write("bad.x", "struct s { hyper h; };\n");
    std::string command = std::string(CORVUS_IDL_PROGRAM) + " -o " + dir.string() + " " + input +
                          " 2>" + (dir / "stderr").string();
    int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code. The code inside it has a meaning only
    // if the program ended by itself and was not killed by a signal, so that is asserted first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream in(dir / "stderr");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, input + ":1:12: type 'hyper' is not supported: this library has no filter "
                            "for 64-bit integers");
}

// The arguments are those after the program's name, so an empty list is a command line with
// nothing on it. The error is the bare text; the test adds the "corvus-idl: " before it and the
// usage line after it.
struct idl_usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *error; // the line before the usage line
};

// Test listings show a case by its name, not as the bytes of the record.
void PrintTo(const idl_usage_case &c, std::ostream *os) {
    *os << c.name;
}

class IdlUsage : public ::testing::TestWithParam<idl_usage_case> {};

// Status 2 is kept for a wrong command line, while errors in a file or its contents give 1, so a
// build script can tell them apart. Standard output must stay empty, since it may be piped on.
TEST_P(IdlUsage, IsStatusTwoWithWhatIsWrongAndTheUsageLine) {
    std::ostringstream out, err;
    EXPECT_EQ(corvus_idl::run(GetParam().args, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), std::string("corvus-idl: ") + GetParam().error +
                             "\nusage: corvus-idl [--server-main] [-o DIRECTORY] FILE.x...\n");
}

// No row creates x.x, and the exact error text has no line about reading it, so the arguments must
// be judged before a file is opened. A trailing -o and a -o with an empty word are the same
// mistake and share one message.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdlUsage,
    ::testing::Values(
        idl_usage_case{"Nothing", {}, "no interface file"},
        idl_usage_case{"OnlyAnOption", {"--server-main"}, "no interface file"},
        idl_usage_case{"UnknownOption", {"--frobnicate", "x.x"}, "unknown option '--frobnicate'"},
        idl_usage_case{"OutputWithoutDirectory", {"x.x", "-o"}, "-o needs a directory"},
        idl_usage_case{"OutputWithAnEmptyDirectory", {"-o", "", "x.x"}, "-o needs a directory"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IdlCommand, HelpAndVersionGoToTheOutputWithStatusZero) {
    std::ostringstream out, err;
    EXPECT_EQ(corvus_idl::run({"--help"}, out, err), 0);
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // text starts with the usage line. More text may follow it.
    EXPECT_EQ(out.str().rfind("usage: corvus-idl [--server-main] [-o DIRECTORY] FILE.x...\n", 0),
              0u);
    EXPECT_NE(out.str().find("--version"), std::string::npos);
    std::ostringstream version;
    // The option comes after a file name here and still wins: the status is 0 and err stays empty,
    // so x.x is neither compiled nor missed.
    EXPECT_EQ(corvus_idl::run({"x.x", "--version"}, version, err), 0);
    EXPECT_EQ(version.str(), std::string("corvus-idl ") + CORVUS_PROJECT_VERSION + "\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(files(), std::vector<std::string>{}) << "help and version write nothing";
}

// Each step provokes one failure with real files, so the reason at the end of the message is the
// one the system gives. All of them end with status 1, as errors inside an interface do, and name
// the path that failed: the input, the output folder or the single output file.
TEST_F(IdlCommand, FileErrorsCarryTheSystemsReason) {
    std::ostringstream missing;
    EXPECT_EQ(corvus_idl::run({"-o", dir.string(), (dir / "none.x").string()}, missing), 1);
    EXPECT_EQ(missing.str(),
              (dir / "none.x").string() + ": cannot read the file: No such file or directory\n");
    // A folder exists and can be opened, but reading from it fails, so this takes another path
    // than the missing file does.
    std::ostringstream folder;
    EXPECT_EQ(corvus_idl::run({"-o", dir.string(), dir.string()}, folder), 1);
    EXPECT_EQ(folder.str(), dir.string() + ": cannot read the file: Is a directory\n");
    std::string input = write("calc.x", "typedef long id;\n");
    std::string plain = write("plain", "");
    std::ostringstream under_a_file;
    // The parent of the wanted folder is a regular file. The case after it names that file itself
    // as the folder, and the reason must be the same: that the path exists is not enough, it has
    // to be a directory.
    EXPECT_EQ(corvus_idl::run({"-o", plain + "/out", input}, under_a_file), 1);
    EXPECT_EQ(under_a_file.str(), plain + "/out: cannot make the folder: Not a directory\n");
    std::ostringstream onto_a_file;
    EXPECT_EQ(corvus_idl::run({"-o", plain, input}, onto_a_file), 1);
    EXPECT_EQ(onto_a_file.str(), plain + ": cannot make the folder: Not a directory\n");
    // A folder standing where calc.h should go makes the write fail even for root, whom missing
    // write permission would not stop. The expected text is a single line, so the other three
    // outputs add no message.
    std::filesystem::create_directories(dir / "taken" / "calc.h");
    std::ostringstream unwritable;
    EXPECT_EQ(corvus_idl::run({"-o", (dir / "taken").string(), input}, unwritable), 1);
    EXPECT_EQ(unwritable.str(),
              (dir / "taken" / "calc.h").string() + ": cannot write the file: Is a directory\n");
}

TEST_F(IdlCommand, TheOutputFolderIsMadeWithItsParents) {
    std::string input = write("calc.x", "typedef long id;\n");
    // Neither gen nor deeper exists yet, so creating only the last folder of the path would fail.
    std::filesystem::path out = dir / "gen" / "deeper";
    std::ostringstream err;
    EXPECT_EQ(corvus_idl::run({"-o", out.string(), input}, err), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(std::filesystem::exists(out / "calc.h"));
    EXPECT_TRUE(std::filesystem::exists(out / "calc_svc.c"));
}

// ---- Names the library's header declares ----

// The names <corvus/corvus.h> declares at file scope, read from the header itself.
std::set<std::string> header_names(const std::string &header = CORVUS_HEADER) {
    // Reads the header as plain text and does not preprocess it: comments are cut out first, then
    // one pattern for each form of declaration picks out the names. A declaration written in a
    // form that none of the patterns knows is left out of the set, so a new style in the header
    // needs a pattern of its own.
    std::ifstream in(header);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Only block comments are removed. Without this, words in a comment that look like a
    // declaration would be collected as names.
    std::string text =
        std::regex_replace(buffer.str(), std::regex(R"(/\*[^*]*\*+([^/*][^*]*\*+)*/)"), "");
    std::set<std::string> names;
    // Every pattern has its name in the first group, which is what goes into the set; a name found
    // by several patterns is kept once. The iterator refers to the expression and the text without
    // copying them, so both must outlive the loop.
    auto collect = [&](const std::string &pattern, const std::string &within) {
        std::regex re(pattern);
        for (std::sregex_iterator it(within.begin(), within.end(), re), end; it != end; ++it)
            names.insert((*it)[1]);
    };
    collect(R"(#define\s+(\w+))", text);
    // Neither ';' nor '(' may come between CORVUS_API and the name, so the match ends at the first
    // parenthesis and takes the word right before it, which is the function and not one of its
    // parameters.
    collect(R"(CORVUS_API[^;(]*?\b(\w+)\s*\()", text);
    collect(R"(CORVUS_API\s+extern[^;]*?\b(\w+)\s*;)", text);
    // Plain typedefs: braces and parentheses are shut out, so that function pointers and typedefs
    // with a body are left to the next two patterns. The first takes the name out of "(*name)",
    // the second the word after a closing brace at the start of a line.
    collect(R"(typedef[^;{()]*?\b(\w+)\s*;)", text);
    collect(R"(typedef[^;{]*?\(\s*\*\s*(\w+)\s*\))", text);
    collect(R"(\n\}\s*(\w+)\s*;)", text);
    collect(R"(struct\s+(\w+)\s*\{)", text);
    // Enumerators need two steps: this finds the body of an enumeration without a tag, and collect
    // then takes each word before an '='. An enumerator without a value of its own would not be
    // found.
    std::regex enum_body(R"(enum\s*\{([^}]*)\})");
    for (std::sregex_iterator it(text.begin(), text.end(), enum_body), end; it != end; ++it)
        collect(R"((\w+)\s*=)", (*it)[1].str());
    // The patterns also pick up these words, which are no names to be refused: two macros of the
    // headers themselves and a word of the compiler that can stand before a parenthesis. Erasing a
    // name that is absent does nothing, so one list serves both headers.
    names.erase("CORVUS_CORVUS_H");
    names.erase("CORVUS_SVC_CONTROL_H");
    names.erase("__attribute__");
    return names;
}

TEST(LibraryNames, EveryNameOfTheHeaderIsRefusedAsAName) {
    std::set<std::string> names = header_names();
    // If the patterns stopped matching, the loop would have nothing to check and the test would
    // pass. The floor turns that into a failure.
    ASSERT_GT(names.size(), 150u);
    for (const std::string &n : names) {
        if (n[0] == '_')
            continue; // not an identifier of the language at all
        // In "const NAME = 1;" the name starts at column 7 whatever its length, so one expected
        // position fits all names. Exactly one error may come back, which also shows that the
        // refusal sets off no others.
        std::vector<std::string> got = diagnostics_of("const " + n + " = 1;\n");
        ASSERT_EQ(got.size(), 1u) << n;
        EXPECT_EQ(got[0], "1:7: '" + n +
                              "' is declared by the library's header <corvus/corvus.h> and cannot "
                              "be used as a name");
    }
}

// The main of --server-main includes the server control's header too.
TEST(LibraryNames, EveryNameOfTheServerControlHeaderIsRefusedAsAName) {
    // Both macros are string literals' neighbours: the folder and the path join into one literal
    // at compile time, in place of the default header.
    std::set<std::string> names = header_names(CORVUS_SOURCE_DIR "/include/corvus/svc_control.h");
    ASSERT_GT(names.size(), 30u);
    for (const std::string &n : names) {
        std::vector<std::string> got = diagnostics_of("const " + n + " = 1;\n");
        ASSERT_EQ(got.size(), 1u) << n;
        EXPECT_EQ(got[0], "1:7: '" + n +
                              "' is declared by the library's header <corvus/svc_control.h> and "
                              "cannot be used as a name");
    }
}

TEST(LibraryNames, ATypeWhoseFilterTheLibraryHasIsRefused) {
    // No declared name clashes here directly; the clash is with the filter made from the type,
    // "xdr_" followed by its name. So a type can be refused although the word itself is free for
    // other uses.
    EXPECT_EQ(diagnostics_of("struct callmsg { long x; };\n"),
              std::vector<std::string>{"1:8: type 'callmsg' would have the filter "
                                       "'xdr_callmsg', which the library already has"});
    // The single error is at column 15, on the enumerator and not on the type's name at column 6:
    // enumerators become names in C too and are held to the same list.
    EXPECT_EQ(diagnostics_of("enum status { SUCCESS = 0 };\n"),
              std::vector<std::string>{"1:15: 'SUCCESS' is declared by the library's header "
                                       "<corvus/corvus.h> and cannot be used as a name"});
}

// ---- Any input ----

std::string file_text(const std::string &path) {
    // A file that cannot be read gives an empty text and no error, so the caller has to check for
    // that.
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Seeded edits of the corpora: characters deleted, duplicated, swapped for punctuation,
// digits or letters, and lines cut. The compiler either compiles the result or reports
// each error at a place inside the text; it never crashes or runs away.
TEST(AnyInput, MangledInterfacesAreCompiledOrReportedNeverCrashed) {
    // The seed is fixed, so every run makes the same texts and a failure can be repeated. Changing
    // the order or number of the random calls below changes all the texts after that point.
    corvus::test::SeededRandom random(0x1d1);
    const std::string pieces = "{}[]<>()=,;:*-0x9aZ_/ \n";
    int compiled = 0, refused = 0;
    for (const char *corpus : {CORVUS_IDL_CORPUS, CORVUS_IDL_CORPUS_EDGES}) {
        const std::string original = file_text(corpus);
        // Catches a wrong corpus path, which would otherwise leave nothing to edit.
        ASSERT_FALSE(original.empty());
        for (int round = 0; round < 600; ++round) {
            // Each round starts again from the whole corpus, so damage does not pile up over the
            // 600 rounds and many texts stay close to valid.
            std::string text = original;
            // One to four edits, each at a place inside the text as the edits before it have left
            // it.
            for (int edits = 1 + static_cast<int>(random.below(4)); edits > 0; --edits) {
                std::size_t at = random.below(static_cast<uint32_t>(text.size()));
                switch (random.below(4)) {
                case 0:
                    // Takes out one to eight characters; near the end of the text erase stops at
                    // the last one.
                    text.erase(at, 1 + random.below(8));
                    break;
                case 1:
                    // Repeats up to 20 characters in place. The substring is a copy of its own, so
                    // inserting it into the text it came from is well defined.
                    text.insert(at, text.substr(at, 1 + random.below(20)));
                    break;
                case 2:
                    text[at] = pieces[random.below(static_cast<uint32_t>(pieces.size()))];
                    break;
                default:
                    // Drops everything from here to the end, which leaves comments, bodies and
                    // definitions open.
                    text.resize(at);
                    break;
                }
            }
            corvus_idl::Outputs out;
            corvus_idl::Diagnostics diag;
            if (corvus_idl::compile(text, "mangled", {}, out, diag)) {
                ++compiled;
                EXPECT_FALSE(out.header.empty());
                continue;
            }
            ++refused;
            // The part after the last newline counts as a line: "a\nb\n" has two newlines and so
            // three lines, and an error at the end of the text may be placed on the third, empty
            // one.
            int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
            for (const auto &e : diag.entries) {
                // The whole text goes into the message, because a mangled input exists nowhere
                // else. Columns are checked from below only.
                ASSERT_GE(e.where.line, 1) << e.message << "\n" << text;
                ASSERT_LE(e.where.line, lines) << e.message << "\n" << text;
                ASSERT_GE(e.where.column, 1) << e.message;
            }
        }
    }
    // Both outcomes must occur. If the edits broke every text, or none, one of the two branches
    // above would go untested without a sign.
    EXPECT_GT(compiled, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
