#pragma once
// The picture save's streaming parts: the picture as it is written, and the
// request body read piece by piece with its data: URL decoded as it arrives.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/handlers/data_url.hpp"
#include "api/requests.hpp"
#include "base/api_error.hpp"
#include "core/json_read.hpp"
#include "os/os.hpp"

namespace dedu {

inline constexpr std::size_t MAX_IMAGE_BYTES = 67108864;  // 64 MiB

// A picture being written into a temporary file, which becomes the picture
// only by commit(). Bytes are counted as they are given; only the first
// MAX_IMAGE_BYTES are written (a bigger picture is refused anyway). A failure
// to open or write is kept and answered by commit(), so that the checks that
// come before writing keep their order. Not thread-safe; calls in turn from
// different threads are fine.
class PictureFile {
public:
    // Creates the temporary file in `dir`.
    void open_in(const os::OpenDir& dir);
    // Keeps `error` as the answer of commit() instead of opening a file.
    void fail(ApiError error);
    bool opened_or_failed() const { return file_.has_value() || failure_.has_value(); }

    void write(std::string_view bytes);
    std::uint64_t size() const { return size_; }

    // Gives the file `name` in `folder`, replacing what has that name.
    Status<ApiError> commit(const os::OpenDir& folder, const std::filesystem::path& name);
    // Removes the temporary file, if any.
    void discard() { file_.reset(); }

private:
    std::optional<os::TempFile> file_;
    std::optional<ApiError> failure_;
    std::uint64_t size_ = 0;
};

// The body of POST /api/images/save, given piece by piece. The content of the
// record's data_url string is decoded as it arrives, into a temporary file in
// the save root, and not kept; the rest of the body is kept and read with the
// strict record reader at the end, with the texts and positions that the whole
// body would give. A data_url that cannot be taken this way (a member name
// written with escapes) is kept and decoded after reading.
class SaveImageBody {
public:
    SaveImageBody();
    // The decoder hands its bytes to this object.
    SaveImageBody(const SaveImageBody&) = delete;
    SaveImageBody& operator=(const SaveImageBody&) = delete;

    // The next piece (whole UTF-8 sequences); how many of its bytes are
    // kept until finish().
    std::size_t feed(std::string_view piece);
    // The end of the body: the record (its data_url, if present, is decoded
    // and holds no text), or the reader's error text.
    Result<SaveImageRequest, std::string> finish();

    // After finish(), for a record with a data_url: its decoding outcome and
    // the decoded picture.
    const Status<ApiError>& data_url_outcome() const { return outcome_; }
    PictureFile& picture() { return picture_; }

private:
    enum class Mode { Structure, Key, String, DataUrl, Raw };
    void take(std::string_view in);
    void structure(char c);
    std::size_t data_url_content(std::string_view in, std::size_t i);
    std::size_t go_raw(std::string_view in, std::size_t i);
    bool escape_complete(bool& invalid, std::string& unescaped) const;
    void start_data_url();
    void end_data_url();

    std::string kept_;
    Mode mode_ = Mode::Structure;
    int depth_ = 0;
    char record_ = 0;          // '{' or '[': the form of the record
    bool expect_key_ = false;  // in the record's object, the next string is a name
    std::size_t element_ = 0;  // in the record's array, the index of the element
    std::string key_;          // the member name being read, while it is plain
    bool key_plain_ = true;
    bool key_is_data_url_ = false;
    bool escaped_ = false;  // in a kept string, after a backslash

    bool data_url_taken_ = false;  // a data_url string has begun
    bool data_url_done_ = false;   // ... and ended, decoded
    json_read::Elision elision_;
    std::string escape_;  // raw bytes of an escape in the data_url string, being read
    std::optional<DataUrlDecoder> decoder_;
    Status<ApiError> outcome_ = Ok{};
    PictureFile picture_;
};

}  // namespace dedu
