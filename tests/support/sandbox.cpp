// End-to-end sandbox helpers; see sandbox.h.
#include "support/sandbox.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/proc.h"

// Prepares the files and network of an end-to-end test by running shell commands through sh.
// sandbox_lan joins its steps into one command under set -e, so a failed step ends the rest and
// gives false; sandbox_lan_down can then clear a half-built network. in_sandbox only checks that
// an environment variable is set and not empty.
bool in_sandbox()
{
    const char* v = getenv("TAMZU_SANDBOX");
    return v && *v;
}

int sh(const std::string& cmd)
{
    int st = system(cmd.c_str());
    if (st == -1)
        return -1;
    // A shell ended by a signal gives 128 plus the signal's number: SIGKILL, 9, gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void sandbox_write(const std::string& path, const std::string& data)
{
    auto slash = path.rfind('/');
    // A file directly under / has its slash at 0 and needs no directory made.
    if (slash != std::string::npos && slash > 0)
        sh("mkdir -p '" + path.substr(0, slash) + "'");
    write_file(path, data);
}

bool sandbox_lan(const std::string& eth0, const std::string& wlan0, const std::string& peer_eth0,
                 const std::string& peer_wlan0)
{
    std::string cmd = "set -e; ip netns add lan 2>/dev/null || true; ip -n lan link set lo up; ";
    // lan0 is moved before it gets its address, since changing namespace drops addresses and takes
    // the link down.
    if (!eth0.empty())
        cmd += "ip link add eth0 type veth peer name lan0; ip link set lan0 netns lan; "
               "ip addr add " + eth0 + " dev eth0; ip link set eth0 up; "
               "ip -n lan addr add " + peer_eth0 + " dev lan0; ip -n lan link set lan0 up; ";
    if (!wlan0.empty())
        cmd += "ip link add wlan0 type veth peer name lan1; ip link set lan1 netns lan; "
               "ip addr add " + wlan0 + " dev wlan0; ip link set wlan0 up; "
               "ip -n lan addr add " + peer_wlan0 + " dev lan1; ip -n lan link set lan1 up; ";
    if (!eth0.empty())
        cmd += "ip route add 224.0.0.0/4 dev eth0; ip -n lan route add 224.0.0.0/4 dev lan0; ";
    else if (!wlan0.empty())
        cmd += "ip route add 224.0.0.0/4 dev wlan0; ip -n lan route add 224.0.0.0/4 dev lan1; ";
    return sh(cmd) == 0;
}

void sandbox_lan_down()
{
    sh("ip netns del lan 2>/dev/null; ip link del eth0 2>/dev/null; ip link del wlan0 2>/dev/null; true");
}
