#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/child_process.hpp"
#include "platform/one_shot.hpp"
#include "platform/unique_fd.hpp"

namespace selka {

// Reading what a launched child writes, on a one-off thread of its own. Every reader
// takes ownership of the read end of the child's pipe and closes it when it is done,
// whatever happens, so that a child still writing sees its pipe broken instead of
// blocking for ever; and every read is bounded, so a child that writes without end
// cannot make the reader grow.

// A read of the child's output failed.
struct OutputReadError {
    int error_number = 0;
    std::string message() const; // "Input/output error (os error 5)"
};

using BoundedOutput = tl::expected<std::string, OutputReadError>;

// True exactly when the first line the child writes is `ready_line`, which must end with
// its only line feed ("READY\n"). Reads no more than ready_line.size() bytes and stops at
// the first byte that differs: the verdict is known by then, and a child that writes
// without a line feed costs nothing. An end of output before the whole line, a read
// error, or any other line gives false.
bool read_ready_line(UniqueFd output, std::string_view ready_line);

// The child's output up to its end or until `bound` bytes have been read, whichever
// comes first. A failed read gives the error alone; the bytes read before it are dropped.
BoundedOutput read_output_up_to(UniqueFd output, std::size_t bound);

// Thread bodies for the two readers: read as above, close the pipe, then send the
// verdict or the output on the channel. A starter that stopped waiting is no error.
void send_ready_verdict(UniqueFd output, std::string_view ready_line, OneShotSender<bool> verdict);
void send_output_up_to(UniqueFd output, std::size_t bound, OneShotSender<BoundedOutput> result);

// Thread body of a waiter that only has to see a child to its end: closes the child's
// standard input (so a child reading it sees its end), waits without a time limit for
// the child to end and reaps it, discarding its status and any failure of the wait,
// then closes the pipe ends not taken.
void wait_child_and_close(ChildProcess child);

} // namespace selka
