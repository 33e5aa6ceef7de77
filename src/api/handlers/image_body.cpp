#include "api/handlers/image_body.hpp"

#include <cstring>

#include "base/text.hpp"
#include "core/paths.hpp"

namespace dedu {

namespace {

ApiError write_error(const os::OsError& e) { return ApiError::internal("写文件失败: " + e.message); }

// The value of the four hex digits at s[from..], or -1.
int hex4(std::string_view s, std::size_t from) {
    int v = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
        const int h = text::hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A byte the strict reader takes into a string as it is.
bool plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// The end of the run of plain bytes from s[i], eight bytes at a time.
std::size_t plain_run_end(std::string_view s, std::size_t i) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        // High bit of a byte below 0x20, and of a zero byte of q or b.
        const std::uint64_t hit = (((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
        if (hit != 0) break;
    }
    while (i < s.size() && plain(s[i])) ++i;
    return i;
}

}  // namespace

// ---------------------------------------------------------------- PictureFile

void PictureFile::open_in(const os::OpenDir& dir) {
    auto f = os::TempFile::create_in(dir);
    if (f)
        file_.emplace(std::move(*f));
    else
        fail(write_error(f.error()));
}

void PictureFile::fail(ApiError error) {
    if (!failure_) failure_ = std::move(error);
}

void PictureFile::write(std::string_view bytes) {
    const bool fits = size_ + bytes.size() <= MAX_IMAGE_BYTES;
    size_ += bytes.size();
    if (!file_ || failure_ || !fits) return;
    if (auto w = file_->write(bytes); !w) fail(write_error(w.error()));
}

Status<ApiError> PictureFile::commit(const os::OpenDir& folder, const std::filesystem::path& name) {
    if (failure_) return unexpected(*failure_);
    if (!file_) return unexpected(ApiError::internal("写文件失败: no picture file"));
    if (auto c = file_->commit_replace(folder, name); !c) return unexpected(write_error(c.error()));
    file_.reset();
    return Ok{};
}

// ---------------------------------------------------------------- SaveImageBody

SaveImageBody::SaveImageBody() = default;

std::size_t SaveImageBody::feed(std::string_view in) {
    const std::size_t before = kept_.size();
    take(in);
    return kept_.size() - before;
}

void SaveImageBody::take(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        switch (mode_) {
            case Mode::Raw: kept_.append(in.substr(i)); return;
            case Mode::Structure: {
                const std::size_t j = in.find_first_of("\"{}[]:,", i);
                if (j == std::string_view::npos) {
                    kept_.append(in.substr(i));
                    return;
                }
                kept_.append(in.substr(i, j + 1 - i));
                i = j + 1;
                structure(in[j]);
                break;
            }
            case Mode::Key:
            case Mode::String: {
                // Up to the closing quote; an escaped byte is taken as it is.
                std::size_t j = i;
                for (; j < in.size(); ++j) {
                    const char c = in[j];
                    if (mode_ == Mode::Key) {
                        if (c == '\\') key_plain_ = false;
                        if (key_plain_ && c != '"' && key_.size() <= 8) key_ += c;
                    }
                    if (escaped_) {
                        escaped_ = false;
                    } else if (c == '\\') {
                        escaped_ = true;
                    } else if (c == '"') {
                        break;
                    }
                }
                kept_.append(in.substr(i, j - i));
                i = j;
                if (j == in.size()) break;
                kept_ += '"';
                ++i;
                if (mode_ == Mode::Key) key_is_data_url_ = key_plain_ && key_ == "data_url";
                mode_ = Mode::Structure;
                break;
            }
            case Mode::DataUrl: i = data_url_content(in, i); break;
        }
    }
}

// A byte of structure, already kept.
void SaveImageBody::structure(char c) {
    const bool in_record = depth_ == 1;
    switch (c) {
        case '{':
        case '[':
            if (++depth_ == 1) {
                record_ = c;
                expect_key_ = c == '{';
                element_ = 0;
            }
            break;
        case '}':
        case ']':
            if (depth_ > 0) --depth_;
            break;
        case ':':
            if (in_record && record_ == '{') expect_key_ = false;
            break;
        case ',':
            if (in_record && record_ == '{') {
                expect_key_ = true;
                key_is_data_url_ = false;
            } else if (in_record) {
                ++element_;
            }
            break;
        case '"':
            if (in_record && record_ == '{' && expect_key_) {
                mode_ = Mode::Key;
                key_.clear();
                key_plain_ = true;
            } else if (in_record && !data_url_taken_ &&
                       ((record_ == '{' && key_is_data_url_) || (record_ == '[' && element_ == 2))) {
                start_data_url();
            } else {
                mode_ = Mode::String;
            }
            break;
    }
}

void SaveImageBody::start_data_url() {
    mode_ = Mode::DataUrl;
    data_url_taken_ = true;
    elision_ = {kept_.size(), 0};
    // The picture goes into the save root while the body arrives; the target
    // folder is known only once the whole record has been read.
    decoder_.emplace([this](std::string_view bytes) {
        if (!picture_.opened_or_failed()) {
            if (auto root = paths::ensure_save_root())
                picture_.open_in(*root);
            else
                picture_.fail(std::move(root).error());
        }
        picture_.write(bytes);
    });
}

void SaveImageBody::end_data_url() {
    outcome_ = decoder_->finish();
    data_url_done_ = true;
    mode_ = Mode::Structure;
}

// Takes the data_url string's content from in[i..]. Its bytes are handed to
// the decoder, escapes unescaped, and left out of the kept text; the reader
// sees an empty string there. At a byte the reader would refuse, the rest of
// the body is kept as it is from the start of the escape it ends, so that
// the reader finds the same fault.
std::size_t SaveImageBody::data_url_content(std::string_view in, std::size_t i) {
    while (i < in.size()) {
        if (escape_.empty()) {
            const std::size_t j = plain_run_end(in, i);
            if (j > i) {
                decoder_->feed(in.substr(i, j - i));
                elision_.length += j - i;
                i = j;
            }
            if (i == in.size()) break;
            if (in[i] == '"') {
                kept_ += '"';
                end_data_url();
                return i + 1;
            }
            if (in[i] != '\\') return go_raw(in, i);  // a control character
        }
        escape_ += in[i++];
        bool invalid = false;
        std::string unescaped;
        if (!escape_complete(invalid, unescaped)) {
            if (invalid) return go_raw(in, i);
            continue;
        }
        decoder_->feed(unescaped);
        elision_.length += escape_.size();
        escape_.clear();
    }
    return i;
}

std::size_t SaveImageBody::go_raw(std::string_view in, std::size_t i) {
    kept_ += escape_;
    kept_.append(in.substr(i));
    escape_.clear();
    mode_ = Mode::Raw;
    return in.size();
}

// Whether escape_ (a backslash and what followed) is a whole escape the
// reader accepts, then with its text in `unescaped`; `invalid` once the reader
// would refuse it, whatever follows.
bool SaveImageBody::escape_complete(bool& invalid, std::string& unescaped) const {
    const std::string_view e = escape_;
    const std::size_t n = e.size();
    if (n < 2) return false;
    if (e[1] != 'u') {
        static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        const std::size_t k = from.find(e[1]);
        if (k == std::string_view::npos) {
            invalid = true;
            return false;
        }
        unescaped += to[k];
        return true;
    }
    // \uXXXX, and after a high surrogate \uYYYY with a low one.
    const bool digit_ok = n <= 2 || (n <= 6 && text::hex_value(e[n - 1]) >= 0) || n == 7 || n == 8 ||
                          (n > 8 && text::hex_value(e[n - 1]) >= 0);
    if (!digit_ok) {
        invalid = true;
        return false;
    }
    if (n < 6) return false;
    const int high = hex4(e, 2);
    if (high >= 0xDC00 && high <= 0xDFFF) {
        invalid = true;
        return false;
    }
    if (high < 0xD800 || high > 0xDBFF) {
        text::append_utf8(unescaped, static_cast<char32_t>(high));
        return true;
    }
    if ((n >= 7 && e[6] != '\\') || (n >= 8 && e[7] != 'u')) {
        invalid = true;
        return false;
    }
    if (n < 12) return false;
    const int low = hex4(e, 8);
    if (low < 0xDC00 || low > 0xDFFF) {
        invalid = true;
        return false;
    }
    text::append_utf8(unescaped, 0x10000 + ((static_cast<char32_t>(high - 0xD800) << 10) | (low - 0xDC00)));
    return true;
}

Result<SaveImageRequest, std::string> SaveImageBody::finish() {
    if (mode_ == Mode::DataUrl) kept_ += escape_;  // the body ended inside the string
    auto record = json_read::read_record<SaveImageRequest>(kept_, data_url_taken_ ? elision_ : json_read::Elision{});
    kept_ = std::string();
    if (!record) return record;
    if (record->data_url && !data_url_done_) {
        // Not taken while reading: decoded from the record's text now.
        start_data_url();
        decoder_->feed(*record->data_url);
        end_data_url();
    }
    if (record->data_url) record->data_url = std::string();
    return record;
}

}  // namespace dedu
