// Inline bodies of task_set.hpp.
#pragma once
