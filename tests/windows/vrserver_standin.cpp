// Stands in for SteamVR's server process: a Windows program named vrserver.exe that only waits.
// It runs until it is killed, or for the number of seconds given as its one argument.

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    if (argc > 1) {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[1])));
        return 0;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
