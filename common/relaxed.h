// Shared scalar that every thread reads and writes whole, without ordering:
// an atomic with relaxed loads and stores behind plain value syntax.
#pragma once

#include <atomic>
#include <mutex>

template <typename T>
class relaxed {
public:
    relaxed() noexcept : v_(T()) {}
    relaxed(const relaxed&) = delete;
    relaxed& operator=(const relaxed&) = delete;

    operator T() const noexcept { return v_.load(std::memory_order_relaxed); }
    T load() const noexcept { return v_.load(std::memory_order_relaxed); }
    relaxed& operator=(T value) noexcept
    {
        v_.store(value, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> v_;
};

// Fixed text field that one thread rewrites while others copy it: a copy
// never sees half of a write and never reads past the field.
template <unsigned N>
class guarded_text {
public:
    guarded_text() noexcept { text_[0] = '\0'; }
    guarded_text(const guarded_text&) = delete;
    guarded_text& operator=(const guarded_text&) = delete;

    // Stores at most N-1 characters of text.
    void set(const char* text) noexcept;
    // Copies into out (size bytes, always terminated when size > 0).
    void get(char* out, unsigned size) const noexcept;
    void clear() noexcept { set(""); }

private:
    mutable std::mutex lock_;
    char text_[N];
};

template <unsigned N>
void guarded_text<N>::set(const char* text) noexcept
{
    std::lock_guard<std::mutex> guard(lock_);
    unsigned i = 0;
    for (; text && text[i] && i < N - 1; i++)
        text_[i] = text[i];
    text_[i] = '\0';
}

template <unsigned N>
void guarded_text<N>::get(char* out, unsigned size) const noexcept
{
    if (!out || size == 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    unsigned i = 0;
    for (; text_[i] && i < size - 1; i++)
        out[i] = text_[i];
    out[i] = '\0';
}
