// The compiled parts of Boost.JSON and Boost.URL, built into this program
// once so no Boost library has to be linked.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
