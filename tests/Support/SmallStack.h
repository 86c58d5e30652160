#pragma once

// Runs a function on a thread of its own whose stack is only stackBytes big.
// A test shows with it that deep input is not walked by recursion per level:
// such a recursion overflows a small stack long before the input ends (and
// the sanitizers report the overflow). An exception from fn is rethrown here.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>

#include <gtest/gtest.h>

inline void RunOnSmallStack(std::size_t stackBytes, const std::function<void()>& fn)
{
    struct Call
    {
        const std::function<void()>* fn;
        std::exception_ptr error;
    };
    Call call{&fn, nullptr};

    pthread_attr_t attr;
    ASSERT_EQ(0, pthread_attr_init(&attr));
    ASSERT_EQ(0, pthread_attr_setstacksize(&attr, stackBytes));
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            Call* c = static_cast<Call*>(arg);
            try
            {
                (*c->fn)();
            }
            catch (...)
            {
                c->error = std::current_exception();
            }
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(0, created);
    ASSERT_EQ(0, pthread_join(thread, nullptr));
    if (call.error)
        std::rethrow_exception(call.error);
}
