#pragma once
// Request bodies of the local API, read with the strict record reader.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json_read.hpp"

namespace dedu {

// POST /api/folders.
struct CreateFolderRequest {
    std::string path;
};

// POST /api/images/save.
struct SaveImageRequest {
    std::string mode;
    std::optional<std::string> url;
    std::optional<std::string> data_url;
    std::optional<std::string> folder;
    std::string filename;
};

// One item of POST /api/downloads.
struct DownloadItemReq {
    std::string url;
    std::string filename;
};

inline constexpr std::size_t MAX_DOWNLOAD_ITEMS = 100;

// POST /api/downloads. Only the items a batch may have are kept; a longer
// list is refused by its count.
struct DownloadRequest {
    std::string folder_name;
    json_read::Capped<DownloadItemReq, MAX_DOWNLOAD_ITEMS> items;
};

}  // namespace dedu

namespace dedu::json_read {

template <>
struct Record<CreateFolderRequest> {
    static constexpr std::string_view name = "CreateFolderRequest";
    static constexpr auto fields = std::make_tuple(field("path", &CreateFolderRequest::path));
};

template <>
struct Record<SaveImageRequest> {
    static constexpr std::string_view name = "SaveImageRequest";
    static constexpr auto fields =
        std::make_tuple(field("mode", &SaveImageRequest::mode), field("url", &SaveImageRequest::url),
                        field("data_url", &SaveImageRequest::data_url), field("folder", &SaveImageRequest::folder),
                        field("filename", &SaveImageRequest::filename));
};

template <>
struct Record<DownloadItemReq> {
    static constexpr std::string_view name = "DownloadItemReq";
    static constexpr auto fields =
        std::make_tuple(field("url", &DownloadItemReq::url), field("filename", &DownloadItemReq::filename));
};

template <>
struct Record<DownloadRequest> {
    static constexpr std::string_view name = "DownloadRequest";
    static constexpr auto fields =
        std::make_tuple(field("folder_name", &DownloadRequest::folder_name), field("items", &DownloadRequest::items));
};

}  // namespace dedu::json_read
