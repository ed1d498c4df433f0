// The decoding sink before a body sink: begin tells the inner sink that the length is
// unknown, writes arrive decoded, finish tells a cut stream, and the inner sink's codes
// and the limit end the body.

#include "download/KvDecodingSink.h"

#include <gtest/gtest.h>

#include <string>

#include "support/ContentCodings.h"

using namespace QZ_HTTP;

namespace {

// Records what reaches the inner side and answers with preset codes. Both results start at 0, the
// success value, so a test sets just the call it wants to fail.
class Keep : public KvBodySink {
public:
    int begin(long long length) override {
        begun.push_back(length);
        return beginResult;
    }
    int write(char const* data, int n) override {
        got.append(data, static_cast<size_t>(n));
        return writeResult;
    }
    std::vector<long long> begun;
    std::string got;
    int beginResult = 0;
    int writeResult = 0;
};

TEST(KvDecodingSink, DecodesIntoTheInnerSink) {
    std::string plain(100000, 'a');
    std::string encoded = qztest::gzipOf(plain);
    Keep inner;
    KvDecodingSink sink({KvContentDecoder::Gzip}, inner, 0);
    EXPECT_EQ(0, sink.begin(static_cast<long long>(encoded.size())));
    // The encoded size went in, but -1 comes out: the number of coded bytes does not tell the
    // decoded length.
    EXPECT_EQ(std::vector<long long>{-1}, inner.begun);
    // A gzip header has at least 10 bytes, so this split falls inside it and the decoder must
    // carry its state from one write to the next.
    EXPECT_EQ(0, sink.write(encoded.data(), 7));
    EXPECT_EQ(0, sink.write(encoded.data() + 7, static_cast<int>(encoded.size() - 7)));
    EXPECT_EQ(0, sink.finish());
    EXPECT_TRUE(inner.got == plain);
    EXPECT_EQ(100000, sink.decodedBytes());
}

TEST(KvDecodingSink, CodesOfTheInnerSinkTheLimitAndACutStream) {
    std::string plain(100000, 'b');
    std::string encoded = qztest::gzipOf(plain);
    {
        Keep inner;
        inner.beginResult = 35;
        KvDecodingSink sink({KvContentDecoder::Gzip}, inner, 0);
        EXPECT_EQ(35, sink.begin(-1));
    }
    {
        Keep inner;
        inner.writeResult = 35;
        KvDecodingSink sink({KvContentDecoder::Gzip}, inner, 0);
        EXPECT_EQ(35, sink.write(encoded.data(), static_cast<int>(encoded.size())));
        // The inner sink's 35 sticks: finish gives it again.
        EXPECT_EQ(35, sink.finish());
    }
    {
        Keep inner;
        KvDecodingSink sink({KvContentDecoder::Gzip}, inner, 99999);
        // The limit is one below the 100000 decoded bytes. The 99999 that fit are still handed on
        // before 39 ends the body.
        EXPECT_EQ(39, sink.write(encoded.data(), static_cast<int>(encoded.size())));
        EXPECT_EQ(99999u, inner.got.size());
    }
    {
        Keep inner;
        KvDecodingSink sink({KvContentDecoder::Gzip}, inner, 0);
        // The missing byte belongs to the gzip trailer, so write has nothing to report and the cut
        // shows at finish.
        EXPECT_EQ(0, sink.write(encoded.data(), static_cast<int>(encoded.size() - 1)));
        EXPECT_EQ(38, sink.finish());
    }
}

}  // namespace
