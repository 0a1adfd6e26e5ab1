#pragma once

// Closing what a forked child inherited: the one loop every child runs before any code of its
// own, so that no end of another child or of its parent stays open in it.

namespace corvane::workers {

// Every descriptor from `lowest` up to `highest`, both included; safe after a fork (no
// allocation, no lock).
void close_descriptors(int lowest, int highest);

// Every descriptor from `lowest` up.
void close_descriptors_from(int lowest);

}  // namespace corvane::workers
