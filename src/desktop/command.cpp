// The parts of the page-command channel that need no Qt: the responder and
// the channel's error texts.
#include <mutex>

#include "base/format.hpp"
#include "desktop/app.hpp"
#include "desktop/rules.hpp"

namespace dedu::desktop {

// All copies of a Responder share this. The mutex guards taking the answer function, which the
// first resolve or reject empties.
struct Responder::Once {
    std::mutex m;
    std::function<void(bool, Json)> answer;
};

Responder::Responder(std::function<void(bool ok, Json value)> answer) : once_(std::make_shared<Once>()) {
    once_->answer = std::move(answer);
}

void Responder::resolve(Json value) const {
    std::function<void(bool, Json)> f;
    {
        std::lock_guard lk(once_->m);
        // The swap under the lock leaves the stored function empty. If answers race, only the
        // first one gets a callable, and the callable runs outside the lock.
        f.swap(once_->answer);
    }
    if (f) f(true, std::move(value));
}

void Responder::reject(Json error) const {
    std::function<void(bool, Json)> f;
    {
        std::lock_guard lk(once_->m);
        f.swap(once_->answer);
    }
    if (f) f(false, std::move(error));
}

std::string command_not_found_error(std::string_view command) { return text::fill("command `{}` not found", command); }

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return text::fill("invalid argument `{}` of command `{}`: {}", key, command, reason);
}

// A key that is absent gives the reason "missing". A non-boolean value, such as a string, gives
// "expected a boolean, found " followed by describe_json of the value. Either error comes back as
// a JSON string, ready for reject.
Result<bool, Json> CommandCall::bool_arg(std::string_view key) const {
    auto it = args.find(key);
    if (it == args.end()) return unexpected(Json(invalid_argument_error(command, key, "missing")));
    if (!it->is_boolean())
        return unexpected(
            Json(invalid_argument_error(command, key, "expected a boolean, found " + describe_json(*it))));
    return it->get<bool>();
}

}  // namespace dedu::desktop
