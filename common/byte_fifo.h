// byte_fifo: a fixed-size byte ring buffer with its own mutex, whose write
// and read move whole blocks or nothing. The speaker's PCM queue
// (pcm_data_fifo, media/pcm_play.h) is one; writers, the reader and the
// clearers may run on different threads. MutexLock is the scope guard every
// locked operation holds its mutex through.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Locks the mutex it is given (a null pointer locks nothing) and unlocks it
// when it goes out of scope.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t* m) : m_(m)
    {
        if (m_)
            pthread_mutex_lock(m_);
    }
    ~MutexLock()
    {
        if (m_)
            pthread_mutex_unlock(m_);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    pthread_mutex_t* m_;
};

class byte_fifo {
public:
    // byte_fifo_init: storage of size bytes, empty. A size below 0 counts as 0.
    explicit byte_fifo(int size);
    // byte_fifo_destroy.
    ~byte_fifo();
    byte_fifo(const byte_fifo&) = delete;
    byte_fifo& operator=(const byte_fifo&) = delete;

    // Drops the contents and allocates new storage; only the constructor
    // calls it. An allocation failure throws std::bad_alloc with the lock
    // released.
    void byte_fifo_resize(int size);
    // Stores all len bytes and returns len, or stores nothing and returns 0
    // (no room, or a length below 1).
    int byte_fifo_write(const void* src, int len);
    // Takes exactly len bytes out and returns len, or takes nothing and
    // returns 0 when fewer are stored (or len is below 1).
    int byte_fifo_read(void* dst, int len);
    // As byte_fifo_read, but the bytes stay in the FIFO.
    int byte_fifo_peek(void* dst, int len);
    // As byte_fifo_read; when fewer than len bytes are stored, those bytes
    // are dropped in the same locked step and their count goes to *dropped
    // (0 otherwise). A block stored after the call is never touched by it.
    int byte_fifo_read_or_drop(void* dst, int len, int* dropped);
    // Drops everything stored.
    void byte_fifo_clear(void);
    // Bytes stored, read without the lock: only a hint, a following read may
    // still find fewer.
    int byte_fifo_used(void) const { return used.load(std::memory_order_relaxed); }
    int byte_fifo_size(void) const { return size; }
    // Frees the storage; the FIFO then stores nothing. Called by the destructor.
    void byte_fifo_destroy(void);

private:
    void copy_out(uint8_t* dst, int len);  // caller holds lock and checked len

    uint8_t* buf = nullptr;
    int size = 0;
    int read_pos = 0;
    int write_pos = 0;
    std::atomic<int> used{0};
    pthread_mutex_t lock;
    bool lock_ready = false;
};
