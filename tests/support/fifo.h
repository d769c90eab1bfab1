// A FIFO in place of a file that a program opens while it starts: with no
// writer, the program waits in that open for as long as the test likes, so
// the test can act while the program is still starting.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>

// Throws when the FIFO cannot be made.
void make_fifo(const std::filesystem::path& path);
// True once a thread of the process waits in the open of a FIFO, within the time-out.
bool waits_in_fifo_open(pid_t process, std::chrono::milliseconds timeout = std::chrono::seconds(30));
