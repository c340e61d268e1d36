// Contract checks that stop the process through the standard assertion facility in every build
// type, NDEBUG or not: a malformed option table is a fault of the program, not of its user.
#pragma once

extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,
                                           unsigned int line, const char *function) noexcept;

#define contract(condition, text) \
    ((condition) ? void(0) : __assert_fail(text, __FILE__, __LINE__, __func__))
