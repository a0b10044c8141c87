// The quaylon service program: names the service after its own program file
// and hands control to the service framework (run, INSTALL, UNINSTALL).
#include <malloc.h>

#include <iostream>
#include <string>

#include "ProgramPath.h"
#include "QuaylonService.h"

namespace {

// The program file's name without its folder, every occurrence of its
// extension text removed.
std::string ServiceExeNameOf(std::string path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    const std::string extension = name.substr(dot);
    for (size_t at; (at = name.find(extension)) != std::string::npos;)
        name.erase(at, extension.size());
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's allocator policy: every block of 256 KiB or more (the
    // transfer buffers, the line lists of large listings) is mapped on its
    // own and goes back to the system when freed. Left to itself, the
    // allocator raises this threshold after the first such block is freed
    // and then keeps the later ones in every connection thread's arena for
    // good, so that an idle server held some 100 MB after a busy hour.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Few arenas: connection threads are kept for the next connection, and
    // with an arena each (up to eight per core) every kept thread held its
    // own free memory; the resident size crept up under a long mixed load.
    // Four arenas kept it flat at no measurable cost in throughput.
    mallopt(M_ARENA_MAX, 4);
    std::string program = ProgramFileName();
    if (program.empty() && argc > 0)
        program = argv[0];
    const std::string serviceExeName = ServiceExeNameOf(program);
    try {
        TQuaylonService service(serviceExeName);
        return TServiceApplication::Run(service, argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
