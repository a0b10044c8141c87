// Sets an environment variable for the object's life, then puts back what
// was there before (or unsets it again).
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

class TEnvironmentScope {
  public:
    TEnvironmentScope(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str()))
            previous_ = old;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~TEnvironmentScope() {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    TEnvironmentScope(const TEnvironmentScope&) = delete;
    TEnvironmentScope& operator=(const TEnvironmentScope&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};
