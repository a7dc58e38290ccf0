#include <cstdio>

#include "command_line.h"
#include "platform.h"

int main(int argc, char** argv) {
    quorvel::platform::use_binary_standard_output();
    return quorvel::run_command_line(quorvel::platform::command_line_arguments(argc, argv), stdout);
}
