// Owning wrapper for a VARIANT: initialised empty, cleared when it goes out of scope.
#pragma once

#include <windows.h>

#include <oleauto.h>

namespace util {

class UniqueVariant {
  public:
    UniqueVariant() noexcept { ::VariantInit(&value_); }
    ~UniqueVariant() { ::VariantClear(&value_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;

    VARIANT* get() noexcept { return &value_; }
    const VARIANT* get() const noexcept { return &value_; }
    // Clears the value and gives its address to APIs that write a new one.
    VARIANT* put() noexcept {
        ::VariantClear(&value_);
        return &value_;
    }

  private:
    VARIANT value_;
};

}  // namespace util
