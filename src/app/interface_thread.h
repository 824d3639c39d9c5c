#pragma once

// Handing work back to the interface thread from any other thread, through a mailbox that
// outlives every window. A call posted here must itself check (on the interface thread)
// that what it touches still exists.

#include <functional>

namespace quellix {

// Interface thread, before the first post from elsewhere.
void prepare_interface_posts();

// Any thread. Calls run on the interface thread, one per wake-up, in the order posted.
void post_to_interface_thread(std::function<void()> call);

}  // namespace quellix
