// Inline bodies of channel.hpp.
#pragma once
