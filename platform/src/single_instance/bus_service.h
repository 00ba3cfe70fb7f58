// The single-instance service on the session bus, apart from the shell so that it can
// be driven with a plain handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::single_instance {

// A valid well-known bus name (not a unique ":1.5" one).
bool is_well_known_name(const std::string& name);

// Called on the service's own thread for each ExecuteCallback.
using Handler = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class Claim {
    Primary,      // the name is ours: this is the running instance
    Taken,        // another process owns the name
    Unavailable,  // no session bus, or the bus refused the name for another reason
};

class BusService {
public:
    // Connects to the session bus on a thread of its own, serves the interface at the
    // object path there and asks for the name without queueing; answers once the bus
    // has. The service lives on only for Primary.
    static std::pair<Claim, std::unique_ptr<BusService>> claim(const std::string& bus_name,
                                                               const std::string& object_path, Handler handler);

    // Gives the name back to the bus (its answer is not waited for beyond the call).
    void release_name();

    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    struct Thread;

private:
    explicit BusService(std::unique_ptr<Thread> thread);
    std::unique_ptr<Thread> thread_;
};

// Calls ExecuteCallback on the name's owner over a connection of its own; every failure
// is ignored.
void call_running_instance(const std::string& bus_name, const std::string& object_path,
                           const std::vector<std::string>& argv, const std::string& cwd);

// This process's command line, program path first, made valid UTF-8.
std::vector<std::string> own_arguments();
// The working folder, or the empty text when it cannot be read or is not valid UTF-8.
std::string own_working_folder();

}  // namespace platform::single_instance
