// corvus-idl: writes C types, filters, client stubs and a server skeleton for an
// interface file. See idl.h.
#include "idl.h"

#include <iostream>

int main(int argc, char **argv) {
    return corvus_idl::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
