#pragma once
// A D-Bus daemon of a test's own: no service activation, any name may be
// owned. Killed when the object goes.
#include <string>

#include "support/temp_dir.hpp"

namespace dedu::desktop::qtest {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return address_; }

private:
    dedu::testing::TempDir dir_;
    std::string address_;
    int pid_ = -1;
};

}  // namespace dedu::desktop::qtest
