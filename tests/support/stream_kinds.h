// Every kind of stream a message may travel on, for tests that run each case on all of
// them.
//
// Filters with fast paths write and read inside a stream window and take the ordinary
// filters on streams that refuse windows; both must give the same bytes and the same
// decoded record. A StreamKind makes encoders and decoders of one kind, so a test can
// run each case on all of them:
//
//     for (const StreamKind &kind : every_stream_kind()) {
//         auto out = kind.encoder();
//         xdr_callmsg(out->get(), &msg);
//         EXPECT_EQ(out->written(), expected);
//     }
//
// or, as a parameterised fixture, once per kind:
//
//     class CallMessage : public OnEveryStreamKind {};
//     TEST_P(CallMessage, Encodes) { auto out = kind.encoder(); ... }
//     INSTANTIATE_TEST_SUITE_P(EveryStream, CallMessage,
//                              ::testing::ValuesIn(every_stream_kind_name()),
//                              stream_kind_test_name);
//
// Memory streams come plain (windows granted), refusing every window, and granting
// only the first few window requests (probed memory streams, see test_streams.h).
// Record streams come with large buffers and one fragment, and with small buffers,
// short reads and short fragments, so that windows end inside a message. The
// standard-I/O stream has no windows.
//
// Record streams allocate their buffers through the platform's heap: a test that
// counts allocations takes its baseline after making the stream.
#ifndef CORVUS_TESTS_SUPPORT_STREAM_KINDS_H
#define CORVUS_TESTS_SUPPORT_STREAM_KINDS_H

#include <corvus/corvus.h>

#include "tests/support/fake_platform.h"
#include "tests/support/hex.h"
#include "tests/support/test_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvus::test {

class TestStream {
  public:
    virtual ~TestStream() = default;
    xdr_stream *get() { return &stream_; }
    // Encoders: the bytes the filters have written so far.
    virtual Bytes written() = 0;
    // Decoders: whether the filters consumed the whole input.
    virtual bool at_end() = 0;
    // The lengths of the inline_window requests the filters made, where the kind keeps
    // them.
    virtual std::vector<int16_t> window_requests() const { return {}; }

  protected:
    xdr_stream stream_{};
};

struct StreamKind {
    std::string name;
    std::function<std::unique_ptr<TestStream>()> encoder;
    std::function<std::unique_ptr<TestStream>(const Bytes &)> decoder;
};

// Memory streams over a buffer of their own that grant windows_to_grant window
// requests (kEveryWindow: all of them) and keep the lengths asked for.
StreamKind memory_kind(const std::string &name, int windows_to_grant);

std::vector<StreamKind> every_stream_kind();
std::vector<std::string> every_stream_kind_name();
StreamKind stream_kind_named(const std::string &name);

// The test name of a stream kind parameter: the kind's name.
std::string stream_kind_test_name(const ::testing::TestParamInfo<std::string> &info);

// A fixture run once per stream kind (named by the parameter), over the platform test
// double; whatever a test decodes it must free.
class OnEveryStreamKind : public ::testing::TestWithParam<std::string> {
  protected:
    void TearDown() override { EXPECT_EQ(fake.live_allocations(), 0); }

    StreamKind kind = stream_kind_named(GetParam());
    FakePlatform fake;
};

} // namespace corvus::test

#endif
