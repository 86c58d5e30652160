#pragma once

// A result holds either a value or an error that remembers where it was made:
// the error value, a message, the source location and the stack trace of that
// moment. A failure is not thrown; the caller tests it and, if it cannot go
// on, turns it into a fatal assertion (Val, or Err().Assert) or an exception
// (Err().ThrowOnFail); both carry the same "Failed result" text.
//
//     Utils::ResultT<int, std::wstring> Parse(const std::wstring& text)
//     {
//         if (text.empty())
//             return {L"empty text", ESS_LOCATION, L""};
//         return 42;
//     }
//
//     auto res = Parse(text);
//     if (!res.Ok())
//         res.ResultBase::Err().ThrowOnFail(ESS_LOCATION, L"parsing", res);
//     int v = res.Val();
//
// Copies of a result share its error object, which never changes after it is
// made; so copies may travel between threads, while one result object is not
// locked against concurrent assignment.
//
// Fatal: ResultBase::Err of a success ("m_error"), Result::Err of a success
// ("m_pError"), Val of a failure (the full failure text of the error).

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/any.hpp>

#include "ESS/Assert.h"
#include "ESS/CppLocation.h"
#include "ESS/Exception.h"
#include "ESS/ExceptionHooks.h"
#include "Platform/TypeName.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Text/StringConv.h"

namespace Utils
{
    class ResultBase
    {
    public:
        class IError : public IBasicInterface
        {
        public:
            virtual std::wstring ToString() const = 0;
            virtual std::wstring Msg() const = 0;
            virtual ESS::CppLocation Location() const = 0;
            virtual std::wstring StackTrace() const = 0;
            // Never return: the first ends the process, the second throws.
            virtual void Assert(const ESS::CppLocation& location, const std::wstring& text) const = 0;
            virtual void ThrowOnFail(const ESS::CppLocation& location, const std::wstring& text,
                                     const ResultBase& holder) const = 0;
        };

        // A success.
        ResultBase() = default;

        bool Ok() const { return !m_error; }

        const IError& Err() const
        {
            ESS_ASSERT(m_error);
            return *m_error;
        }

    protected:
        explicit ResultBase(std::shared_ptr<const IError> error) : m_error(std::move(error)) {}

        std::shared_ptr<const IError> m_error; // null on success
    };

    // Thrown by IError::ThrowOnFail; keeps the failed result alive.
    class ResultException : public ESS::Exception
    {
    public:
        explicit ResultException(const ResultBase& result)
            : ESS::Exception(std::wstring(), ESS::CppLocation(), boost::any()), m_result(result)
        {
        }

        ResultException(const std::wstring& message, const ESS::CppLocation& location, const ResultBase& result)
            : ESS::Exception(message, location, boost::any()), m_result(result)
        {
        }

        const ResultBase& GetResult() const { return m_result; }

    private:
        ResultBase m_result;
    };

    template <class TErrorType, bool c_captureLocation = true>
    class Result : public ResultBase
    {
    public:
        class Exception : public ResultException
        {
        public:
            explicit Exception(const ResultBase& result) : ResultException(result) {}

            Exception(const std::wstring& message, const ESS::CppLocation& location, const TErrorType& value,
                      const ResultBase& result)
                : ResultException(message, location, result), m_value(value)
            {
            }

            const std::optional<TErrorType>& Value() const { return m_value; }

            // The calling thread's stack trace as the exception path would record it.
            static std::string CaptureStackTrace()
            {
                Exception e{ResultBase()};
                ESS::SetExceptionStackTrace(e);
                return e.Stack();
            }

        private:
            std::optional<TErrorType> m_value;
        };

        class ErrorImpl : public IError
        {
        public:
            ErrorImpl(const TErrorType& value, const std::wstring& message, const ESS::CppLocation& location)
                : m_value(value), m_message(message), m_location(location),
                  m_stackTrace(WidenBytes(Exception::CaptureStackTrace()))
            {
            }

            const TErrorType& Value() const { return m_value; }

            std::wstring ToString() const override
            {
                std::wstring text = L"UResult<";
                text += WidenBytes(Platform::FormatTypeidName(typeid(TErrorType).name()));
                text += L">: ";
                text += m_value;
                if (!m_message.empty())
                {
                    text += L" '" + m_message + L"'";
                }
                if (m_location.file != nullptr)
                {
                    text += L" @ " + WidenBytes(m_location.ToString());
                }
                if (!m_stackTrace.empty())
                {
                    text += L"\n*Stack trace*\n" + m_stackTrace;
                }
                return text;
            }

            std::wstring Msg() const override { return m_message; }
            ESS::CppLocation Location() const override { return m_location; }
            std::wstring StackTrace() const override { return m_stackTrace; }

            std::wstring MakeMessage(const std::wstring& text) const
            {
                std::wstring message = L"Failed result";
                if (!text.empty())
                {
                    message += L" '" + text + L"'";
                }
                return message + L"\n" + ToString();
            }

            void Assert(const ESS::CppLocation& location, const std::wstring& text) const override
            {
                ESS::DoAssert(MakeMessage(text), location, true);
                std::abort();
            }

            void ThrowOnFail(const ESS::CppLocation& location, const std::wstring& text,
                             const ResultBase& holder) const override
            {
                Exception e(MakeMessage(text), location, m_value, holder);
                ESS::SetExceptionStackTrace(e);
                ESS::ProcessHook(&e);
                throw e;
            }

        private:
            TErrorType m_value;
            std::wstring m_message;
            ESS::CppLocation m_location;
            std::wstring m_stackTrace;
        };

        // A success.
        Result() = default;

        // A failure.
        Result(const TErrorType& error, const ESS::CppLocation& location, const std::wstring& message)
            : Result(std::make_shared<const ErrorImpl>(
                  error, message, c_captureLocation ? location : ESS::CppLocation()))
        {
        }

        // The error value; hides ResultBase::Err, which gives the error object.
        const TErrorType& Err() const
        {
            ESS_ASSERT(m_pError);
            return m_pError->Value();
        }

    private:
        explicit Result(const std::shared_ptr<const ErrorImpl>& error) : ResultBase(error), m_pError(error.get()) {}

        const ErrorImpl* m_pError = nullptr; // the object m_error owns; null on success
    };

    template <class TValue, class TErrorType, bool c_captureLocation = true>
    class ResultTx : public Result<TErrorType, c_captureLocation>
    {
        using Base = Result<TErrorType, c_captureLocation>;

    public:
        // A success.
        ResultTx(TValue value) : m_value(std::move(value)) {}

        // A failure: no value.
        ResultTx(const TErrorType& error, const ESS::CppLocation& location, const std::wstring& message)
            : Base(error, location, message)
        {
        }

        TValue& Val()
        {
            CheckVal(ESS_LOCATION);
            return *m_value;
        }

        const TValue& Val() const
        {
            CheckVal(ESS_LOCATION);
            return *m_value;
        }

    private:
        void CheckVal(const ESS::CppLocation& location) const
        {
            if (this->m_error)
            {
                this->m_error->Assert(location, std::wstring());
                std::abort();
            }
            ESS_ASSERT(m_value);
        }

        std::optional<TValue> m_value;
    };

    template <class TValue, class TErrorType>
    using ResultT = ResultTx<TValue, TErrorType, true>;
}
