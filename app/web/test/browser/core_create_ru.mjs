// First run, the lite start, wallet creation and polling in Russian
// (the journeys of helpers/core_onboarding_cases.mjs).
import { useBrowser, defineOnboardingTests } from './helpers/core_onboarding_cases.mjs';

useBrowser();
defineOnboardingTests('ru', 'create');
