// What corvus-idl writes for a server to start with: NAME_start_serving, named after the
// file as a C identifier, declared in the header and defined in NAME_svc.c only when the
// file has a program, and the line it prints once serving, naming every program and
// version. (How it behaves is shown by the servers that use it, tests/tools/
// server_start_test.cpp.)
#include "idl.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct start_case {
    const char *name;
    const char *base; // the file's name without .x
    const char *source;
    const char *function; // null: none is written
    const char *start_line;
};

void PrintTo(const start_case &c, std::ostream *os) {
    *os << c.name;
}

const char kOneVersion[] = "program P { version V { void PING(void) = 1; } = 1; } = 9;\n";

const start_case kCases[] = {
    {"OneVersion", "greet", kOneVersion, "greet_start_serving",
     "%s: serving program 9 version 1 on UDP port %u and TCP port %u\\n"},
    {"DashInTheFileName", "my-proto", kOneVersion, "my_proto_start_serving",
     "%s: serving program 9 version 1 on UDP port %u and TCP port %u\\n"},
    {"FileNameStartingWithADigit", "2x", kOneVersion, "idl_2x_start_serving",
     "%s: serving program 9 version 1 on UDP port %u and TCP port %u\\n"},
    {"TwoProgramsAndThreeVersions", "two",
     "program A { version A1 { void P(void) = 1; } = 1; version A2 { void P(void) = 1; } = 2; }"
     " = 0x20000001;\n"
     "program B { version B1 { void Q(void) = 1; } = 3; } = 0x20000002;\n",
     "two_start_serving",
     "%s: serving program 536870913 versions 1 and 2 and program 536870914 version 3 on UDP"
     " port %u and TCP port %u\\n"},
    {"NoProgram", "types", "typedef int x;\n", nullptr, nullptr},
};

class StartServing : public ::testing::TestWithParam<start_case> {};

TEST_P(StartServing, IsNamedAfterTheFileAndPrintsEveryVersion) {
    const start_case &c = GetParam();
    corvus_idl::Outputs out;
    corvus_idl::Diagnostics diag;
    corvus_idl::Options options;
    options.server_main = true;
    ASSERT_TRUE(corvus_idl::compile(c.source, c.base, options, out, diag));
    if (c.function == nullptr) {
        EXPECT_EQ(out.header.find("_start_serving"), std::string::npos) << out.header;
        EXPECT_EQ(out.svc.find("_start_serving"), std::string::npos) << out.svc;
        return;
    }
    std::string declaration = std::string("rpc_bool ") + c.function +
                              "(const char *name, svc_transport *udp, svc_transport *tcp)";
    EXPECT_NE(out.header.find(declaration + ";\n"), std::string::npos) << out.header;
    EXPECT_NE(out.svc.find(declaration + "\n{"), std::string::npos) << out.svc;
    EXPECT_NE(out.svc.find(std::string("printf(\"") + c.start_line + "\""), std::string::npos)
        << out.svc;
    EXPECT_NE(
        out.svc.find(std::string("if (!") + c.function + "(name, corvus_idl_udp, corvus_idl_tcp))"),
        std::string::npos)
        << "the generated main starts through it\n"
        << out.svc;
}

INSTANTIATE_TEST_SUITE_P(Files, StartServing, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
