// quote: a random joke under a colour banner, for the callers of a BBS.
#include "generator.hpp"
#include "platform.hpp"
#include "run.hpp"

int main()
{
    // Takes no arguments and reads nothing but the clock; writes standard
    // output only, and always exits 0, since a logon script must go on.
    quote::run(quote::randomize(platform::seconds_since_1970()));
    return 0;
}
