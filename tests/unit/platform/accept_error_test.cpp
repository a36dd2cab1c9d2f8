// Accept failures that the accept loops outlive, in Asio's own codes: on
// Windows those are Winsock's, which must count the same as on Linux.
#include "platform/asio_error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace velmio::platform {
namespace {

namespace aerr = boost::asio::error;

TEST(AcceptError, TemporaryOnlyForPassingFailures) {
    struct Case {
        boost::system::error_code ec;
        bool temporary;
    };
    const Case cases[] = {
        {aerr::connection_aborted, true},  // the client left before it was taken
        {aerr::no_descriptors, true},
        {aerr::no_buffer_space, true},
        {aerr::no_memory, true},
        {aerr::interrupted, true},
        {aerr::try_again, true},
        {aerr::operation_aborted, false},  // the listener was closed
        {aerr::bad_descriptor, false},
        {aerr::invalid_argument, false},
        {aerr::eof, false},  // not a system error
    };
    for (const Case& c : cases) EXPECT_EQ(temporaryAcceptError(c.ec), c.temporary) << c.ec.message();
}

}  // namespace
}  // namespace velmio::platform
