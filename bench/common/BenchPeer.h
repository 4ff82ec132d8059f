// A yardstick that lives in another process (python's zipfile, Pillow) as a
// side of a benchmark that takes turns: the process is started once, reads
// one command a line on its standard input and answers each with one line
// (for a pass, the seconds it measured inside itself). The native
// benchmarks' side of BenchTurns.h; POSIX only.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvane::bench {

class TPeerProcess {
public:
    // Starts Program with Arguments (Program is looked up in PATH).
    TPeerProcess(const std::string& program, const std::vector<std::string>& arguments) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0) throw std::runtime_error("pipe failed");
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            throw std::runtime_error("pipe failed");
        }
        std::vector<std::string> all{program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        FPid = fork();
        if (FPid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            close(toChild[0]);
            close(toChild[1]);
            close(fromChild[0]);
            close(fromChild[1]);
            execvp(program.c_str(), argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        if (FPid < 0) {
            close(toChild[1]);
            close(fromChild[0]);
            throw std::runtime_error("fork failed");
        }
        FIn = fdopen(toChild[1], "w");
        FOut = fdopen(fromChild[0], "r");
    }
    TPeerProcess(const TPeerProcess&) = delete;
    TPeerProcess& operator=(const TPeerProcess&) = delete;

    // Closing its input ends the peer's command loop.
    ~TPeerProcess() {
        if (FIn) std::fclose(FIn);
        if (FOut) std::fclose(FOut);
        if (FPid > 0) waitpid(FPid, nullptr, 0);
    }

    // Sends one command line and gives the answer's line (without its line
    // break); an ended peer throws.
    std::string Ask(const std::string& command) {
        if (!FIn || !FOut || std::fputs((command + "\n").c_str(), FIn) < 0 || std::fflush(FIn) != 0)
            throw std::runtime_error("the peer process does not take commands");
        std::string line;
        for (int c; (c = std::fgetc(FOut)) != EOF && c != '\n';) line += char(c);
        if (line.empty() && std::feof(FOut)) throw std::runtime_error("the peer process ended");
        return line;
    }

    // The answer read as a number (the seconds of a pass).
    double AskNumber(const std::string& command) {
        const std::string answer = Ask(command);
        try {
            return std::stod(answer);
        } catch (const std::exception&) {
            throw std::runtime_error("the peer answered \"" + answer + "\" to " + command);
        }
    }

private:
    pid_t FPid = -1;
    std::FILE* FIn = nullptr;
    std::FILE* FOut = nullptr;
};

}  // namespace tolvane::bench
