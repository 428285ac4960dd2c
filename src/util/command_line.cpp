/*
 * Runs the CLI11 parser and turns the exceptions it ends with into exit statuses, so an empty
 * result means parsing succeeded.
 */
#include "util/command_line.h"

#include <filesystem>

namespace tarnwicket::util {

std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, std::ostream& out, std::ostream& err) {
    std::string name = argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "tarnwicket";
    if (app.get_name().empty()) app.name(name);
    app.set_version_flag("--version", name + " " + TARNWICKET_VERSION);
    // The help and version exceptions derive from CLI::ParseError, so their handlers must come
    // before the general one; otherwise --help would leave with 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e, out, err);
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << std::endl;
        return 0;
    } catch (const CLI::ParseError& e) {
        err << name << ": " << e.what() << "\n" << app.help() << std::flush;
        return 2;
    }
    return std::nullopt;
}

}  // namespace tarnwicket::util
