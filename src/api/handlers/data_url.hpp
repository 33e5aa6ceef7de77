#pragma once
// Decoding of the base64 data: URLs that the picture save accepts.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/api_error.hpp"
#include "core/base64.hpp"

namespace dedu {

// Decodes a base64 data: URL ("data:<header>,<payload>", the header holding
// ";base64") into its bytes, possibly none. The payload is trimmed of Unicode
// white space and may use the standard or the URL-safe alphabet, even mixed.
// Every refusal is a BadRequest error with one of five fixed texts.
ApiResult<std::string> decode_data_url(std::string_view data_url);

// The same, for a URL that arrives piece by piece: the decoded bytes are
// handed on as they come, in pieces of up to OUTPUT_PIECE bytes, and the
// refusal, if any, is known at the end.
class DataUrlDecoder {
public:
    static constexpr std::size_t OUTPUT_PIECE = 256 * 1024;
    using Output = std::function<void(std::string_view bytes)>;

    explicit DataUrlDecoder(Output output);

    // The next piece of the URL's text, made of whole UTF-8 sequences.
    void feed(std::string_view text);
    // The end of the text: hands on the last bytes, or gives the refusal.
    Status<ApiError> finish();
    // Bytes handed on so far.
    std::uint64_t decoded() const { return decoded_; }

private:
    enum class State { Prefix, Header, NotBase64, Leading, Data, Trailing, Failed };
    void fail(const char* message);
    void note_header(std::string_view part);
    std::size_t decode_run(std::string_view text);
    void flush();

    Output output_;
    State state_ = State::Prefix;
    const char* failure_ = nullptr;
    std::size_t prefix_seen_ = 0;
    bool marker_ = false;        // the header holds ";base64"
    std::string header_tail_;    // the header's last bytes, for a marker split between pieces
    bool payload_seen_ = false;  // something came after the comma
    base64::Decoder base64_{true};
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t decoded_ = 0;
};

}  // namespace dedu
