#include "api/handlers/data_url.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace dedu {
namespace {

constexpr std::string_view prefix = "data:";
constexpr std::string_view marker = ";base64";

const char* const PREFIX_MISSING = "data_url 必须以 data: 开头";
const char* const COMMA_MISSING = "data_url 缺少逗号分隔";
const char* const PAYLOAD_EMPTY = "data_url payload 为空";
const char* const NOT_BASE64 = "v1.0 仅支持 base64 dataURL（data:image/...;base64,...）";
const char* const DECODE_FAILED = "data_url base64 解码失败";

// Length of the white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
    const auto d = text::decode_utf8(s, 0);
    return text::is_white_space(d.cp) ? d.len : 0;
}

}  // namespace

// The payload is decoded with '-' and '_' taken as '+' and '/' at once. The
// rule maps them only when the payload holds something outside the standard
// alphabet and '='; a payload with '-' or '_' does, and one without them is
// left as it is by the mapping, so both give the same bytes.
DataUrlDecoder::DataUrlDecoder(Output output) : output_(std::move(output)), buffer_(new char[OUTPUT_PIECE]) {}

void DataUrlDecoder::fail(const char* message) {
    state_ = State::Failed;
    failure_ = message;
}

void DataUrlDecoder::note_header(std::string_view part) {
    if (marker_) return;
    std::string across = header_tail_;
    across.append(part.substr(0, std::min(part.size(), marker.size() - 1)));
    marker_ = across.find(marker) != std::string::npos || part.find(marker) != std::string_view::npos;
    header_tail_ += part.substr(part.size() - std::min(part.size(), marker.size() - 1));
    if (header_tail_.size() > marker.size() - 1) header_tail_.erase(0, header_tail_.size() - (marker.size() - 1));
}

void DataUrlDecoder::flush() {
    if (buffered_ == 0) return;
    output_(std::string_view(buffer_.get(), buffered_));
    decoded_ += buffered_;
    buffered_ = 0;
}

// Decodes base64 from the start of `text`; returns the characters taken.
std::size_t DataUrlDecoder::decode_run(std::string_view text) {
    std::size_t taken = 0;
    while (taken < text.size()) {
        // Whole groups that surely fit into what is left of the buffer.
        const std::size_t fits = (OUTPUT_PIECE - buffered_) / 3 * 4;
        if (fits < 4) {
            flush();
            continue;
        }
        const std::string_view part = text.substr(taken, fits);
        const auto fed = base64_.feed(part, buffer_.get() + buffered_);
        buffered_ += fed.written;
        taken += fed.consumed;
        if (fed.consumed < part.size() || base64_.failed()) break;
    }
    return taken;
}

void DataUrlDecoder::feed(std::string_view text) {
    while (!text.empty()) {
        switch (state_) {
            case State::Prefix: {
                const std::size_t n = std::min(text.size(), prefix.size() - prefix_seen_);
                if (text.substr(0, n) != prefix.substr(prefix_seen_, n)) return fail(PREFIX_MISSING);
                prefix_seen_ += n;
                text.remove_prefix(n);
                if (prefix_seen_ == prefix.size()) state_ = State::Header;
                break;
            }
            case State::Header: {
                const std::size_t comma = text.find(',');
                note_header(text.substr(0, comma));
                if (comma == std::string_view::npos) return;
                text.remove_prefix(comma + 1);
                state_ = marker_ ? State::Leading : State::NotBase64;
                break;
            }
            case State::NotBase64: payload_seen_ = true; return;
            case State::Leading: {
                payload_seen_ = true;
                const std::size_t ws = white_space_at(text);
                if (ws == 0)
                    state_ = State::Data;
                else
                    text.remove_prefix(ws);
                break;
            }
            case State::Data: {
                text.remove_prefix(decode_run(text));
                if (base64_.failed()) return fail(DECODE_FAILED);
                if (text.empty()) break;
                // Only white space may follow, up to the end.
                const std::size_t ws = white_space_at(text);
                if (ws == 0) return fail(DECODE_FAILED);
                text.remove_prefix(ws);
                state_ = State::Trailing;
                break;
            }
            case State::Trailing: {
                const std::size_t ws = white_space_at(text);
                if (ws == 0) return fail(DECODE_FAILED);
                text.remove_prefix(ws);
                break;
            }
            case State::Failed: return;
        }
    }
}

Status<ApiError> DataUrlDecoder::finish() {
    auto refuse = [](const char* message) { return Status<ApiError>(unexpected(ApiError::bad_request(message))); };
    switch (state_) {
        case State::Prefix: return refuse(PREFIX_MISSING);
        case State::Header: return refuse(COMMA_MISSING);
        case State::NotBase64: return refuse(payload_seen_ ? NOT_BASE64 : PAYLOAD_EMPTY);
        case State::Failed: return refuse(failure_);
        case State::Leading:
        case State::Data:
        case State::Trailing: break;
    }
    // Checked before trimming: a payload of blanks only is not empty here.
    if (!payload_seen_) return refuse(PAYLOAD_EMPTY);
    if (OUTPUT_PIECE - buffered_ < 2) flush();
    const auto last = base64_.finish(buffer_.get() + buffered_);
    if (!last) return refuse(DECODE_FAILED);
    buffered_ += *last;
    flush();
    return Ok{};
}

ApiResult<std::string> decode_data_url(std::string_view data_url) {
    std::string bytes;
    bytes.reserve(base64::decoded_size_bound(data_url.size()));
    DataUrlDecoder decoder([&bytes](std::string_view piece) { bytes.append(piece); });
    decoder.feed(data_url);
    if (auto done = decoder.finish(); !done) return unexpected(std::move(done).error());
    return bytes;
}

}  // namespace dedu
