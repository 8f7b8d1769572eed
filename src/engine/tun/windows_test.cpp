#include <gtest/gtest.h>

#include "engine/tun/tun.h"

namespace borvanek::engine::tun {
namespace {

TEST(WindowsTun, Placeholder) {}

}  // namespace
}  // namespace borvanek::engine::tun
