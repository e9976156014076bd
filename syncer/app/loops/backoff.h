// The two rules by which the loops turn failures and server replies into
// delays.
//
// ClampServerDelay is for every delay a server reply chooses (a checksum
// interval, the next backlog time): the loop framework treats a negative or
// NaN delay as its caller's fatal error and a delay of 0 as "at once", so a
// server delay reaches it only through the clamp, which holds it at a floor
// (1 second, or a loop's own minimum). A reply, however wrong, can then
// neither crash the engine nor make a loop spin.
//
// BackOff is the retry schedule of one loop: the delay after the first
// failure, a factor for each further one, and a ceiling; Reset starts over
// after a success. No jitter: each loop talks to its own endpoint on its own
// schedule.
//
// Both are plain values: ClampServerDelay is stateless, and a BackOff belongs
// to the loop thread that uses it.
#ifndef SYNCER_APP_LOOPS_BACKOFF_H_
#define SYNCER_APP_LOOPS_BACKOFF_H_

namespace syncer {

// The floor of a delay a server chose, unless a loop has a minimum of its own.
inline constexpr double kMinServerDelaySeconds = 1.0;

// `seconds`, or `minimum_seconds` when it is below that or not a number.
// Longer delays pass unchanged. `minimum_seconds` must be a positive number
// (fatal otherwise: it is the caller's own).
double ClampServerDelay(double seconds, double minimum_seconds = kMinServerDelaySeconds);

class BackOff {
 public:
  struct Options {
    double initial_seconds = 1.0;  // after the first failure
    double multiplier = 2.0;       // for each further one; at least 1
    double max_seconds = 60.0;     // the ceiling; caps the first delay too
  };

  // Fatal unless both delays are finite and not negative and the multiplier
  // is finite and at least 1: the options are the loop's own.
  explicit BackOff(const Options& options);

  // The delay before the next attempt, after one more failure.
  double NextAttemptDelay();
  // After a success: the next failure gets the initial delay again.
  void Reset();

 private:
  const Options options_;
  double next_seconds_;
};

}  // namespace syncer

#endif  // SYNCER_APP_LOOPS_BACKOFF_H_
