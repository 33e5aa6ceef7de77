/*
 * Declares JobRegistry, an empty type in namespace dedu with no members.
 */
#pragma once
namespace dedu {
struct JobRegistry {};
}
