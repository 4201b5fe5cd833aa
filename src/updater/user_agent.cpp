#include "updater/user_agent.hpp"
