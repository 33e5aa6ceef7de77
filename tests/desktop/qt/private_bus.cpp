/*
 * Starts a private dbus-daemon from a config file written into the object's temporary directory,
 * then reads the bus address and process id that the daemon prints. The destructor sends that
 * process SIGTERM.
 */
#include "private_bus.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>

namespace dedu::desktop::qtest {

PrivateBus::PrivateBus() {
    dedu::testing::write_file(dir_ / "bus.conf",
                              R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir_.path().string() +
                                  R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    // With --fork the command returns once the daemon runs in the background, so reading its
    // output and pclose do not wait for the bus to end; both print options write to stdout,
    // address first, then pid.
    const std::string cmd = "dbus-daemon --config-file=" + (dir_ / "bus.conf").string() +
                            " --fork --nopidfile --print-address=1 --print-pid=1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run dbus-daemon");
    char address[512] = {};
    int pid = -1;
    // %511s leaves room for the terminating zero in the 512-byte buffer; both fields must be read
    // or the constructor throws.
    const bool ok = std::fscanf(p, "%511s %d", address, &pid) == 2;
    ::pclose(p);
    if (!ok) throw std::runtime_error("dbus-daemon gave no address");
    address_ = address;
    pid_ = pid;
}

PrivateBus::~PrivateBus() {
    // Only a positive pid is signalled, so a zero or negative value read from the daemon's output
    // never reaches kill.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace dedu::desktop::qtest
