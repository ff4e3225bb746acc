#pragma once
// Child processes: started from an argv (never a shell), piped or null
// standard streams, chosen descriptors passed on as 3, 4, …, an optional process group of its own, an asynchronous
// wait through a pidfd, and kill-and-reap when the handle goes away.
// Children start with default signal dispositions and an empty signal mask
// whatever the daemon has changed for itself, and with the soft limit on
// open descriptors set by set_child_descriptor_limit.

#include "tarn_core/async/runtime.hpp"
#include "tarn_proto/error.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarn_core::process {

enum class Stdio { null, pipe, inherit };

// Every child started from now on gets this soft limit on open descriptors
// when this process's own is higher: a process raising its limit for
// itself keeps the one it started with for its children.
void set_child_descriptor_limit(rlim_t soft);

struct Options {
  Stdio in = Stdio::null;
  Stdio out = Stdio::null;
  Stdio err = Stdio::null;
  bool own_group = false;                    // the child leads a new process group
  // The child is killed (SIGKILL) once this process is gone, however it
  // ends: for a child whose work means nothing without it. The kernel ties
  // this to the thread that starts the child, so such a child is started
  // from a thread that lasts as long as the process (a runtime's worker).
  bool die_with_parent = false;
  std::optional<std::filesystem::path> cwd;  // working directory of the child
  // Descriptors the child gets as 3, 4, … in this order; every other one
  // beyond the standard streams is closed for it. The caller keeps its own
  // copies and closes them once the child has started.
  std::vector<int> pass_fds;
  // "NAME=value" entries the child gets on top of this process's
  // environment, each in place of a variable of the same name.
  std::vector<std::string> env;
};

// A wait status as waitpid gives it.
struct ExitStatus {
  int raw = 0;
  bool success() const;
  std::optional<int> code() const;    // exit code when the child exited
  std::optional<int> signal() const;  // signal when it was killed
  std::string describe() const;       // "exit status 1", "signal 9"
};

class Child {
 public:
  // Starts argv[0] (looked up in PATH) with the arguments. The error is the
  // operating system's, such as "No such file or directory".
  static tarn_proto::Result<Child> spawn(async::Executor ex, const std::vector<std::string>& argv,
                                         const Options& opts = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // kills (the group, when it has one) and reaps unless already reaped

  pid_t pid() const { return pid_; }

  // The parent's ends of piped streams; empty when not piped or taken.
  std::optional<boost::asio::writable_pipe>& in() { return in_; }
  std::optional<boost::asio::readable_pipe>& out() { return out_; }
  std::optional<boost::asio::readable_pipe>& err() { return err_; }

  // Waits for the child to end and reaps it. One waiter at a time.
  async::Task<tarn_proto::Result<ExitStatus>> wait();
  // As wait(), but past the limit kills the child (its group, when it has
  // one), reaps it and fails with "timed out after {}ms".
  async::Task<tarn_proto::Result<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Ends the child for good: waits up to `grace` for it to exit by itself,
  // then kills it, and its group when it has one (what is left of the group
  // once its leader exited too), and reaps it. Gives how it ended by itself
  // within the grace; nullopt when it was still running and was killed, or
  // was reaped before. One waiter at a time.
  async::Task<std::optional<ExitStatus>> end(std::chrono::milliseconds grace);

  // Sends a signal to the child, or to its group when it has one. Does
  // nothing once the child is reaped.
  void kill(int sig);
  bool reaped() const { return reaped_.has_value(); }

 private:
  Child(async::Executor ex, pid_t pid, bool own_group);
  void reap_now();

  async::Executor ex_;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<ExitStatus> reaped_;
  std::optional<boost::asio::writable_pipe> in_;
  std::optional<boost::asio::readable_pipe> out_;
  std::optional<boost::asio::readable_pipe> err_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end with standard input null and the chosen
// streams captured (a stream set to pipe in opts is captured; others are
// as given). With a limit, the child's group is killed when it passes and
// the result is the error "timed out after {}ms".
async::Task<tarn_proto::Result<Output>> run(std::vector<std::string> argv, Options opts,
                                            std::optional<std::chrono::milliseconds> limit = {});

// Reads a pipe to its end. Read errors end the text early.
async::Task<std::string> read_to_end(boost::asio::readable_pipe& pipe);

}  // namespace tarn_core::process
