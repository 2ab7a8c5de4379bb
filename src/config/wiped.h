// A heap buffer for secrets that is wiped before its memory is given back.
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
