// The words of a robust pthread mutex held by this thread that the system
// reads again when it gives the lock back: its kind, its owner, and the
// links by which the system keeps the thread's robust locks in a list and
// through which it writes at the unlock. They are read right after the lock
// is taken and put back before the unlock wherever a peer overwrote them,
// so that no word of the arena can steer the unlock into an assertion or
// into a write elsewhere in the process.
#pragma once

#include <pthread.h>

namespace zavozi95::pagelode {

// A link of the system's list, of whatever type this system's lock holds.
using RobustListLink = decltype(pthread_mutex_t{}.__data.__list.__next);

struct HeldWords {
  int kind;
  int owner;  // the holding thread, as the lock word named it when taken
  RobustListLink next;
  RobustListLink prev;  // unused where the list has one link (32-bit x86)
};

// Right after the calling thread took `mutex`.
HeldWords WordsOfHeld(const pthread_mutex_t* mutex);

// Before the calling thread gives `mutex` back; false when none had to be.
bool PutHeldWordsBack(pthread_mutex_t* mutex, const HeldWords& words);

// The arena's lock when this thread holds it (noted when taken), whose list
// links a robust lock taken and kept meanwhile (an owner slot's mark)
// changes: that lock tells it here.
void NoteRobustLockKeptWhileHeld(pthread_mutex_t* kept);
// The same for a robust lock given back meanwhile: the arena's lock, its
// neighbour in the list, links past it from then on, as the system unlinks
// it by its own links (which are followed as the system follows them).
void NoteRobustLockGoneWhileHeld(const pthread_mutex_t* gone);

}  // namespace zavozi95::pagelode
