// The deleter of a std::unique_ptr whose object a C library frees with one
// function: std::unique_ptr<BIO, plat::FreeWith<BIO_free_all>>.
#pragma once

namespace plat {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* object) const {
        Free(object);
    }
};

}  // namespace plat
