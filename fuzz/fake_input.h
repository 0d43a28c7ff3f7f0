// A structure file served through the platform's read call in the chunks, interruptions
// and refusals that a fuzz input chooses, with a log of what each read delivered.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_stream.h"
#include "base/platform.h"

namespace segdrms::fuzz {

// Input layout: byte 0 is the number K of read plans (at most 63), the next K bytes are
// the plans, the rest is the file. A plan of 0 serves the whole request, 1..0xEF serves
// that many bytes, 0xF0..0xF7 is EINTR, 0xF8..0xFB is EIO and 0xFC..0xFF a read that
// returns 0 before the data's end. Plans are used in turn and then again from the first,
// but an interruption, a refusal or an early 0 happens only on the first pass, so every
// file is served to its end.
inline constexpr int k_fake_fd = 1000;
inline constexpr std::size_t k_max_plans = 63;

enum class event_kind : std::uint8_t { bytes, end, refused, interrupted };

struct read_event {
  event_kind kind;
  std::size_t offset;  // bytes: where in the file they start
  std::size_t count;
};

struct fake_file {
  const std::uint8_t* plans = nullptr;
  std::size_t nplans = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t served = 0;
  std::size_t next_plan = 0;
  bool first_pass = true;
  std::size_t expected_request = 0;  // the one read size the stream may ask for
  std::vector<read_event> log;

  void start(const std::uint8_t* input, std::size_t n) {
    std::size_t k = n > 0 ? input[0] % (k_max_plans + 1) : 0;
    if (k + 1 > n) k = n > 0 ? n - 1 : 0;
    plans = n > 0 ? input + 1 : input;
    nplans = k;
    data = n > 0 ? input + 1 + k : input;
    size = n > 0 ? n - 1 - k : 0;
    rewind();
  }

  void rewind() {
    served = 0;
    next_plan = 0;
    first_pass = true;
    log.clear();
  }

  bool has_events() const {
    for (std::size_t k = 0; k < nplans; ++k) {
      if (plans[k] >= 0xF0) return true;
    }
    return false;
  }
};

inline fake_file* current_file = nullptr;

inline ssize_t fake_read(int fd, void* buf, size_t n) {
  fake_file& f = *current_file;
  if (fd != k_fake_fd || n != f.expected_request) std::abort();
  std::size_t give = n;
  // A second pass over plans that are all events serves the whole request.
  for (std::size_t tries = 0; tries < f.nplans; ++tries) {
    const std::uint8_t plan = f.plans[f.next_plan];
    const bool first = f.first_pass;
    if (++f.next_plan == f.nplans) {
      f.next_plan = 0;
      f.first_pass = false;
    }
    if (plan < 0xF0) {
      if (plan != 0 && plan < give) give = plan;
      break;
    }
    if (!first) continue;
    if (plan < 0xF8) {
      f.log.push_back({event_kind::interrupted, f.served, 0});
      errno = EINTR;
      return -1;
    }
    if (plan < 0xFC) {
      f.log.push_back({event_kind::refused, f.served, 0});
      errno = EIO;
      return -1;
    }
    f.log.push_back({event_kind::end, f.served, 0});
    return 0;
  }
  const std::size_t left = f.size - f.served;
  if (give > left) give = left;
  if (give == 0) {
    f.log.push_back({event_kind::end, f.served, 0});
    return 0;
  }
  std::memcpy(buf, f.data + f.served, give);
  f.log.push_back({event_kind::bytes, f.served, give});
  f.served += give;
  return static_cast<ssize_t>(give);
}

// An input stream over the fake file, block-buffered or direct, as connecting builds it.
struct fake_connection {
  byte_stream c;

  fake_connection(fake_file& f, bool buffered, access_mode access = access_mode::read_only) {
    c.fd = k_fake_fd;
    c.access = access;
    c.buffered = buffered;
    c.special = !buffered;
    c.seekable = buffered;
    if (!obtain_stream_storage(c)) std::abort();
    f.rewind();
    f.expected_request = static_cast<std::size_t>(buffered ? k_stream_buffer : k_direct_read);
    current_file = &f;
    platform::sys().read = fake_read;
  }
  ~fake_connection() {
    platform::sys().read = platform::real().read;
    current_file = nullptr;
  }
  fake_connection(const fake_connection&) = delete;
  fake_connection& operator=(const fake_connection&) = delete;
};

}  // namespace segdrms::fuzz
