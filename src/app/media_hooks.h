#pragma once
// Fills the hooks between the media layer and the floors around it: the article conversion reaches the
// remote duration probe, and the media extractor reaches the platforms' logged-in browsers for cookies.
namespace tarnwicket::app {

void install_media_hooks();

}  // namespace tarnwicket::app
