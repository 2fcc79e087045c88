// Forms of the interface language beyond the core of RFC 4506: '%' lines copied into the
// header where they stand, the 16-bit short types and a bare unsigned, and a procedure
// name that several versions of a program share.
#include "corpus_edges.h"
#include "idl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The corpus compiled as C: the '%' lines reached the header, the name shared by two
// versions is one number, and each version has its own stub.
static_assert(EDGES_PASSED_THROUGH == 7);
static_assert(EDGES_BEFORE_WIDTHS == 1);
static_assert(NOTE == 2 && WIDEN == 4 && EDGES_V2 == 9);
static_assert(sizeof(widths) == 8, "four 16-bit fields");

TEST(IdlLanguage, ASharedProcedureNameHasAStubInEachVersion) {
    rpc_status (*first)(rpc_client *, const label *, struct timeval) = note_8;
    rpc_status (*second)(rpc_client *, const label *, struct timeval) = note_9;
    EXPECT_NE(reinterpret_cast<void *>(first), reinterpret_cast<void *>(second));
}

corvus_idl::Outputs compiled(const std::string &source) {
    corvus_idl::Outputs out;
    corvus_idl::Diagnostics diag;
    bool ok = corvus_idl::compile(source, "t", {}, out, diag);
    EXPECT_TRUE(ok);
    for (const auto &e : diag.entries)
        ADD_FAILURE() << e.where.line << ":" << e.where.column << ": " << e.message;
    return out;
}

std::size_t at(const std::string &text, const std::string &what) {
    std::size_t where = text.find(what);
    EXPECT_NE(where, std::string::npos) << what << "\n" << text;
    return where;
}

TEST(IdlLanguage, PassThroughLinesStandBeforeTheDefinitionThatFollowsThem) {
    std::string h = compiled("%#include <stdlib.h>\n"
                             "const N = 2;\n"
                             "  %/* before b */\n"
                             "struct b { a inner; };\n"
                             "%/* before a */\n"
                             "struct a { int x; };\n"
                             "%/* before P */\n"
                             "program P { version V { void PING(void) = 1; } = 1; } = 9;\n"
                             "% /* at the end, as written */\n")
                        .header;
    std::size_t open = at(h, "extern \"C\" {");
    std::size_t include = at(h, "\n#include <stdlib.h>\n");
    std::size_t constant = at(h, "#define N 2\n");
    EXPECT_LT(open, include);
    EXPECT_LT(include, constant);
    // The types come in the order C needs (a before b), each after its own lines.
    std::size_t before_a = at(h, "\n/* before a */\nstruct a {");
    std::size_t before_b = at(h, "\n/* before b */\nstruct b {");
    EXPECT_LT(before_a, before_b);
    std::size_t before_p = at(h, "\n/* before P */\n#define P 9\n");
    EXPECT_LT(before_b, before_p);
    std::size_t end = at(h, "\n /* at the end, as written */\n");
    EXPECT_LT(before_p, end);
    EXPECT_LT(end, at(h, "#ifdef __cplusplus\n}"));
    corvus_idl::Outputs out = compiled("%/* only here */\ntypedef int x;\n");
    EXPECT_EQ(out.xdr.find("only here"), std::string::npos);
    EXPECT_EQ(out.clnt.find("only here"), std::string::npos);
    EXPECT_EQ(out.svc.find("only here"), std::string::npos);
}

TEST(IdlLanguage, APercentSignInsideALineIsNotAPassThroughLine) {
    corvus_idl::Outputs out;
    corvus_idl::Diagnostics diag;
    EXPECT_FALSE(corvus_idl::compile("const A = 1; % no\n", "t", {}, out, diag));
    ASSERT_FALSE(diag.entries.empty());
    EXPECT_EQ(diag.entries[0].where.column, 14);
    EXPECT_EQ(diag.entries[0].message, "unexpected character '%'");
}

TEST(IdlLanguage, ShortTypesUseTheSixteenBitFiltersAndBareUnsignedIsUnsignedInt) {
    corvus_idl::Outputs out = compiled("struct s { short a; unsigned short b; unsigned c; "
                                       "unsigned *d; string e<>; };\n");
    at(out.header, "    int16_t a;\n    uint16_t b;\n    uint16_t c;\n    uint16_t *d;\n");
    at(out.xdr, "xdr_short(stream, &object->a)");
    at(out.xdr, "xdr_u_short(stream, &object->b)");
    at(out.xdr, "xdr_u_int(stream, &object->c)");
    at(out.xdr, "XDR_FILTER(xdr_u_int)");
}

TEST(IdlLanguage, AProcedureNameSharedByVersionsIsDefinedOnce) {
    std::string h = compiled("program P {\n"
                             "    version V1 { long ADD(long) = 1; } = 1;\n"
                             "    version V2 { long ADD(long) = 1; long SUB(long) = 2; } = 2;\n"
                             "} = 9;\n")
                        .header;
    std::size_t first = at(h, "#define ADD 1\n");
    EXPECT_EQ(h.find("#define ADD", first + 1), std::string::npos) << h;
    at(h, "rpc_status add_1(");
    at(h, "rpc_status add_2(");
}

} // namespace

namespace {

// The limits of the 16-bit data model are inclusive: a variable array of exactly 65535
// bytes, and opaque data and strings of at most 65535, are accepted.
TEST(IdlLanguage, DeclarationsOfExactlyTheSixteenBitLimitAreAccepted) {
    corvus_idl::Outputs out = compiled("typedef opaque five[5];\n"
                                       "struct s { five a<13107>; };\n"
                                       "typedef opaque o<65535>;\n"
                                       "typedef string t<65535>;\n"
                                       "typedef opaque f[65535];\n");
    at(out.xdr, "xdr_array(stream, (char **)&object->a.elements, &object->a.count, 13107,");
    at(out.xdr, "xdr_bytes(stream, &(*object).bytes, &(*object).length, 65535)");
}

} // namespace
