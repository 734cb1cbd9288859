/*
 * Runs a small deterministic two-dimensional simulation: each step moves the bodies, then counts
 * close pairs, and those counts plus the final positions form the checksum.
 */
#include "physics.h"

#include <cmath>
#include <vector>

namespace {

struct Body {
  double x, y, vx, vy;
};

__attribute__((noinline)) bool Collide(const Body& a, const Body& b) {
  const double dx = a.x - b.x, dy = a.y - b.y;
  // Compares squares, so the limit is a distance of 0.1: starting neighbours differ by 0.05 and
  // 0.01, giving 0.0026, a hit.
  return dx * dx + dy * dy < 0.01;
}

__attribute__((noinline)) int CollideAll(std::vector<Body>& bodies) {
  int hits = 0;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    for (std::size_t j = i + 1; j < bodies.size(); ++j)
      if (Collide(bodies[i], bodies[j])) {
        std::swap(bodies[i].vx, bodies[j].vx);
        ++hits;
      }
  return hits;
}

__attribute__((noinline)) void Integrate(std::vector<Body>& bodies, double dt) {
  for (Body& body : bodies) {
    body.vy -= 9.81 * dt;
    body.x += body.vx * dt;
    body.y += body.vy * dt;
    // The absolute value, unlike a sign flip, keeps a body still below zero heading up.
    if (body.y < 0) body.vy = std::fabs(body.vy);
  }
}

}  // namespace

double StepSimulation(int count, int steps) {
  std::vector<Body> bodies;
  for (int i = 0; i < count; ++i) bodies.push_back({i * 0.05, 1.0 + i * 0.01, 0.3 - i * 0.01, 0.0});
  double checksum = 0;
  for (int step = 0; step < steps; ++step) {
    Integrate(bodies, 0.001);
    checksum += CollideAll(bodies);
  }
  for (const Body& body : bodies) checksum += body.x + body.y;
  return checksum;
}
