#pragma once
// Fills the hooks between the media layer and the floors around it: the article conversion reaches the
// remote duration probe, the media extractor reaches the platforms' logged-in browsers for cookies, and
// the transcript pipeline reaches the cloud link.
namespace tarnwicket::app {

void install_media_hooks();

}  // namespace tarnwicket::app
