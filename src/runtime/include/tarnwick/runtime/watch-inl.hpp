// Inline bodies of watch.hpp.
#pragma once
