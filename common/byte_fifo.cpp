// byte_fifo: ring storage of `size` bytes; write_pos = (read_pos + used) mod
// size, and read_pos = write_pos both when empty and when full. Every
// operation but byte_fifo_used runs under `lock` for its whole copy.
#include "common/byte_fifo.h"

#include <cstring>
#include <new>

// Moves blocks through a circular buffer, splitting a copy in two where it would cross the end of
// the storage. Writes advance write_pos and raise the count in used; reads take bytes through
// copy_out, then advance read_pos and lower it, while a peek stops after the copy. Blocks are
// accepted or refused by used, since equal positions cannot tell full from empty.
byte_fifo::byte_fifo(int size)
{
    pthread_mutex_init(&lock, nullptr);
    lock_ready = true;
    byte_fifo_resize(size);
}

byte_fifo::~byte_fifo()
{
    byte_fifo_destroy();
}

void byte_fifo::byte_fifo_resize(int new_size)
{
    MutexLock held(&lock);
    if (new_size < 0)
        new_size = 0;
    read_pos = write_pos = 0;
    used.store(0, std::memory_order_relaxed);
    // The fields already describe an empty FIFO of size 0 when new runs, so a throw leaves no
    // dangling pointer behind.
    delete[] buf;
    buf = nullptr;
    size = 0;
    buf = new uint8_t[new_size > 0 ? new_size : 1];
    size = new_size;
}

int byte_fifo::byte_fifo_write(const void* src, int len)
{
    MutexLock held(&lock);
    int stored = used.load(std::memory_order_relaxed);
    // len > size - stored also refuses a len that would overflow stored + len.
    if (len <= 0 || !src || !buf || len > size - stored)
        return 0;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // With size 8, write_pos 6 and len 5, two bytes go to 6 and 7, three to 0 to 2, and write_pos
    // becomes 3.
    int first = size - write_pos;
    if (len > first) {
        memcpy(buf + write_pos, s, first);
        memcpy(buf, s + first, len - first);
        write_pos = len - first;
    } else {
        memcpy(buf + write_pos, s, len);
        write_pos += len;
    }
    // A block ending exactly at the end of the storage leaves write_pos equal to size.
    if (write_pos >= size)
        write_pos = 0;
    used.store(stored + len, std::memory_order_relaxed);
    return len;
}

void byte_fifo::copy_out(uint8_t* dst, int len)
{
    // Leaves read_pos and used alone, so that peek can share it.
    int first = size - read_pos;
    if (len > first) {
        memcpy(dst, buf + read_pos, first);
        memcpy(dst + first, buf, len - first);
    } else {
        memcpy(dst, buf + read_pos, len);
    }
}

int byte_fifo::byte_fifo_read(void* dst, int len)
{
    MutexLock held(&lock);
    if (len <= 0 || !dst || len > used.load(std::memory_order_relaxed))
        return 0;
    copy_out(static_cast<uint8_t*>(dst), len);
    // The sum is formed in 64 bits because it can pass INT_MAX in a very large FIFO. size is above
    // 0 here, as len is at least 1 and at most used.
    read_pos = (int)(((int64_t)read_pos + len) % size);
    used.fetch_sub(len, std::memory_order_relaxed);
    return len;
}

int byte_fifo::byte_fifo_read_or_drop(void* dst, int len, int* dropped)
{
    if (dropped)
        *dropped = 0;
    MutexLock held(&lock);
    int stored = used.load(std::memory_order_relaxed);
    if (len <= 0 || !dst)
        return 0;
    if (len > stored) {
        // Only what is stored now goes; size > 0 here since stored < len.
        if (stored > 0) {
            // This lands on write_pos: size 8, read_pos 6 and 3 stored give 1.
            read_pos = (int)(((int64_t)read_pos + stored) % size);
            used.store(0, std::memory_order_relaxed);
        }
        if (dropped)
            *dropped = stored;
        return 0;
    }
    copy_out(static_cast<uint8_t*>(dst), len);
    read_pos = (int)(((int64_t)read_pos + len) % size);
    used.store(stored - len, std::memory_order_relaxed);
    return len;
}

int byte_fifo::byte_fifo_peek(void* dst, int len)
{
    MutexLock held(&lock);
    if (len <= 0 || !dst || len > used.load(std::memory_order_relaxed))
        return 0;
    copy_out(static_cast<uint8_t*>(dst), len);
    return len;
}

void byte_fifo::byte_fifo_clear(void)
{
    MutexLock held(&lock);
    read_pos = write_pos = 0;
    used.store(0, std::memory_order_relaxed);
}

void byte_fifo::byte_fifo_destroy(void)
{
    // Makes a second call harmless, such as the destructor's after an explicit destroy.
    if (!lock_ready)
        return;
    {
        // The inner block releases the mutex before it is destroyed; destroying a locked mutex is
        // undefined.
        MutexLock held(&lock);
        delete[] buf;
        buf = nullptr;
        size = 0;
        read_pos = write_pos = 0;
        used.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_destroy(&lock);
    lock_ready = false;
}
