// tests/support/SmallCard.h
// Runs part of a test in a child process on a card that fills up: a small tmpfs mounted in a
// private mount namespace (nothing leaks into the test's own view), or a folder under a
// file-size limit (no rights needed). The card goes away with the child.
#pragma once
#include <cstdint>
#include <functional>

enum class SmallCard { Tmpfs, SizeLimit };

enum { SmallCard_SKIP = 77 };  // the card could not be made here (no right to mount)

// Forks; the child makes the card of the given bytes as the folder "card" of the working
// directory, works inside it, and ends with body's result. The child's exit status (0..255),
// or -1 when it did not end normally.
int SmallCard_Run(SmallCard kind, uint32_t bytes, const std::function<int()>& body);
// Runs body under a file-size limit of limitBytes and on a tmpfs card of tmpfsBytes (which also
// holds the folders and every other file) and expects 0 from both (a failure of the test
// otherwise). true when the tmpfs could not be made: the caller skips, having passed the limit.
bool SmallCard_ExpectBoth(uint32_t limitBytes, uint32_t tmpfsBytes, const std::function<int()>& body);
