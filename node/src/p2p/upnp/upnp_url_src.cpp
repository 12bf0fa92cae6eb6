// The compiled part of Boost.URL (Debian ships it as headers only), built here once.
#include <boost/url/src.hpp>
