// The error code a call raises: the tool reports every failure as a std::runtime_error
// whose message is the code.
#pragma once

#include <stdexcept>
#include <string>

namespace test_support {

// The message of the std::runtime_error `call` raises, "" when it returns.
template <class Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

}  // namespace test_support
