// Buffers for secrets that are wiped before their memory is given back.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <vector>

template <typename T = unsigned char>
class wiped_buffer {
public:
    explicit wiped_buffer(std::size_t n) : data_(n) {}
    ~wiped_buffer()
    {
        if (!data_.empty())
            OPENSSL_cleanse(data_.data(), data_.size() * sizeof(T));
    }
    wiped_buffer(const wiped_buffer &) = delete;
    wiped_buffer &operator=(const wiped_buffer &) = delete;

    T *data() { return data_.data(); }
    const T *data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    T &operator[](std::size_t i) { return data_[i]; }

private:
    std::vector<T> data_;
};

// A fixed text field for a typed secret (an answer to a prompt), wiped when
// it goes.
template <std::size_t N>
struct wiped_text {
    char text[N] = "";
    wiped_text() = default;
    ~wiped_text() { OPENSSL_cleanse(text, sizeof text); }
    wiped_text(const wiped_text &) = delete;
    wiped_text &operator=(const wiped_text &) = delete;
};
