/*
 * Defines the error every API handler returns and how each kind maps to the envelope's code and to
 * the HTTP status. Codes are 101 to 104 and 107; PathDenied and Upstream both get status 400.
 */
#pragma once
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace dedu {

enum class ApiErrorKind { BadRequest, PathDenied, Upstream, Internal, NotFound };

// The error value of every API handler; its text form is the message alone.
struct ApiError {
    ApiErrorKind kind;
    std::string message;

    static ApiError bad_request(std::string m) { return {ApiErrorKind::BadRequest, std::move(m)}; }
    static ApiError path_denied(std::string m) { return {ApiErrorKind::PathDenied, std::move(m)}; }
    static ApiError upstream(std::string m) { return {ApiErrorKind::Upstream, std::move(m)}; }
    static ApiError internal(std::string m) { return {ApiErrorKind::Internal, std::move(m)}; }
    static ApiError not_found(std::string m) { return {ApiErrorKind::NotFound, std::move(m)}; }

    bool operator==(const ApiError&) const = default;
};

inline std::int32_t api_error_code(ApiErrorKind k) {
    switch (k) {
        case ApiErrorKind::BadRequest: return 101;
        case ApiErrorKind::PathDenied: return 102;
        case ApiErrorKind::Upstream: return 103;
        case ApiErrorKind::Internal: return 104;
        case ApiErrorKind::NotFound: return 107;
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer, which is
    // then reported as an internal error.
    return 104;
}

inline unsigned api_error_status(ApiErrorKind k) {
    switch (k) {
        case ApiErrorKind::Internal: return 500;
        case ApiErrorKind::NotFound: return 404;
        // Every kind but Internal (500) and NotFound (404) is 400, Upstream failures included.
        default: return 400;
    }
}

template <class T>
using ApiResult = Result<T, ApiError>;

}  // namespace dedu
